// Test support for SHA-256: the digest of test data as hex, and a provider that fails on purpose.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_hash.h"
#include "platform/sha256.h"

namespace platform::testing {

// SHA-256 of `bytes` as 64 hex digits (upper case by default, as the update lists write it);
// empty when the system provider fails.
inline std::string Sha256Of(std::string_view bytes, bool upper_case = true) {
  Sha256Digest digest{};
  if (!Sha256OfBytes(SystemHashProvider(), AsBytes(bytes), &digest, nullptr)) return "";
  return DigestToHex(digest, upper_case);
}

// A provider that fails at one chosen call and otherwise forwards to the system provider. The
// failures carry kErrorInvalidFunction and the call's name, as a platform failure does.
class FailingHashProvider final : public HashProvider {
 public:
  enum class FailAt { kNothing, kNewHash, kUpdate, kFinish };
  explicit FailingHashProvider(FailAt at = FailAt::kNewHash) : at_(at) {}

  std::unique_ptr<Sha256Hash> NewSha256(Error* error) override {
    ++hashes_requested;
    if (at_ == FailAt::kNewHash) {
      FailCall(error, "BCryptCreateHash", kErrorInvalidFunction, "no provider");
      return nullptr;
    }
    std::unique_ptr<Sha256Hash> real = SystemHashProvider().NewSha256(error);
    if (!real) return nullptr;
    return std::make_unique<Hash>(std::move(real), at_);
  }

  std::atomic<int> hashes_requested = 0;

 private:
  class Hash final : public Sha256Hash {
   public:
    Hash(std::unique_ptr<Sha256Hash> real, FailAt at) : real_(std::move(real)), at_(at) {}
    bool Update(std::span<const std::uint8_t> data, Error* error) override {
      if (at_ == FailAt::kUpdate) {
        return FailCall(error, "BCryptHashData", kErrorInvalidFunction, "hashing refused");
      }
      return real_->Update(data, error);
    }
    bool Finish(Sha256Digest* digest, Error* error) override {
      if (at_ == FailAt::kFinish) {
        return FailCall(error, "BCryptFinishHash", kErrorInvalidFunction, "finishing refused");
      }
      return real_->Finish(digest, error);
    }
    bool Reset(Error* error) override { return real_->Reset(error); }

   private:
    std::unique_ptr<Sha256Hash> real_;
    FailAt at_;
  };

  FailAt at_;
};

}  // namespace platform::testing
