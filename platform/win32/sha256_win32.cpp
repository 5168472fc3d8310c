// SHA-256 from CNG (bcrypt). The algorithm provider is opened once per process and shared by every
// hash object; each hash object keeps its state in memory of its own.
#include <windows.h>
#include <bcrypt.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/sha256.h"

namespace platform {
namespace {

bool FailStatus(Error* error, std::string_view call, NTSTATUS status) {
  return FailCall(error, call, static_cast<std::uint32_t>(status), "");
}

class CngSha256 final : public Sha256Hash {
 public:
  CngSha256(BCRYPT_ALG_HANDLE algorithm, DWORD object_length)
      : algorithm_(algorithm), object_(object_length) {}
  ~CngSha256() override { Destroy(); }

  bool Update(std::span<const std::uint8_t> data, Error* error) override {
    // CNG takes a ULONG count per call.
    constexpr std::size_t kMaxPiece = 1u << 30;
    while (!data.empty()) {
      const std::size_t piece = std::min(data.size(), kMaxPiece);
      const NTSTATUS status = BCryptHashData(hash_, const_cast<PUCHAR>(data.data()),
                                             static_cast<ULONG>(piece), 0);
      if (!BCRYPT_SUCCESS(status)) return FailStatus(error, "BCryptHashData", status);
      data = data.subspan(piece);
    }
    return true;
  }

  bool Finish(Sha256Digest* digest, Error* error) override {
    const NTSTATUS status =
        BCryptFinishHash(hash_, digest->data(), static_cast<ULONG>(digest->size()), 0);
    if (!BCRYPT_SUCCESS(status)) return FailStatus(error, "BCryptFinishHash", status);
    return true;
  }

  // A finished CNG hash cannot take more data: the object is made anew in the same memory.
  bool Reset(Error* error) override {
    Destroy();
    const NTSTATUS status = BCryptCreateHash(algorithm_, &hash_, object_.data(),
                                             static_cast<ULONG>(object_.size()), nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) {
      hash_ = nullptr;
      return FailStatus(error, "BCryptCreateHash", status);
    }
    return true;
  }

 private:
  void Destroy() {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    hash_ = nullptr;
  }

  BCRYPT_ALG_HANDLE algorithm_;
  std::vector<std::uint8_t> object_;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

class CngHashProvider final : public HashProvider {
 public:
  CngHashProvider() {
    open_status_ = BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(open_status_)) {
      algorithm_ = nullptr;
      return;
    }
    DWORD length = 0;
    ULONG written = 0;
    length_status_ = BCryptGetProperty(algorithm_, BCRYPT_OBJECT_LENGTH,
                                       reinterpret_cast<PUCHAR>(&length), sizeof length, &written,
                                       0);
    object_length_ = length;
  }
  ~CngHashProvider() override {
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }

  std::unique_ptr<Sha256Hash> NewSha256(Error* error) override {
    if (algorithm_ == nullptr) {
      FailStatus(error, "BCryptOpenAlgorithmProvider", open_status_);
      return nullptr;
    }
    if (!BCRYPT_SUCCESS(length_status_)) {
      FailStatus(error, "BCryptGetProperty", length_status_);
      return nullptr;
    }
    auto hash = std::make_unique<CngSha256>(algorithm_, object_length_);
    if (!hash->Reset(error)) return nullptr;
    return hash;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  NTSTATUS open_status_ = 0;
  NTSTATUS length_status_ = 0;
  DWORD object_length_ = 0;
};

}  // namespace

HashProvider& SystemHashProvider() {
  static CngHashProvider provider;  // opened once, on first use, by whichever thread comes first
  return provider;
}

}  // namespace platform
