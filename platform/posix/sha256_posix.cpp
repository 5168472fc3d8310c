/*
 * Computes SHA-256 through OpenSSL's EVP interface. The provider fetches the algorithm once and
 * lends it to the hash objects, so it must outlive them; each hash owns its own digest context.
 * NewSha256 hands out a hash that is already initialized: feed it with Update, end with Finish,
 * and call Reset before hashing anything else with it.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/posix/openssl_posix.h"
#include "platform/sha256.h"

namespace platform {
namespace {

bool FailFromOpenSsl(Error* error, const char* call) {
  // Takes the oldest entry off this thread's OpenSSL error queue. The queue can be empty, as when
  // Finish rejects a digest of the wrong length, and then the text stays "unknown error".
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return FailCall(error, call, kErrorInvalidFunction, text);
}

class OpenSslSha256 final : public Sha256Hash {
 public:
  OpenSslSha256(EVP_MD_CTX* context, const EVP_MD* md) : context_(context), md_(md) {}
  ~OpenSslSha256() override { EVP_MD_CTX_free(context_); }

  bool Update(std::span<const std::uint8_t> data, Error* error) override {
    if (EVP_DigestUpdate(context_, data.data(), data.size()) != 1) {
      return FailFromOpenSsl(error, "EVP_DigestUpdate");
    }
    return true;
  }

  bool Finish(Sha256Digest* digest, Error* error) override {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest->data(), &length) != 1 || length != digest->size()) {
      return FailFromOpenSsl(error, "EVP_DigestFinal_ex");
    }
    return true;
  }

  bool Reset(Error* error) override {
    if (EVP_DigestInit_ex(context_, md_, nullptr) != 1) {
      return FailFromOpenSsl(error, "EVP_DigestInit_ex");
    }
    return true;
  }

 private:
  EVP_MD_CTX* context_;
  const EVP_MD* md_;
};

class OpenSslHashProvider final : public HashProvider {
 public:
  // Fetched once: the explicit fetch avoids a provider lookup per hash object.
  OpenSslHashProvider() {
    internal::StartOpenSsl();
    md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }
  ~OpenSslHashProvider() override { EVP_MD_free(md_); }

  std::unique_ptr<Sha256Hash> NewSha256(Error* error) override {
    if (md_ == nullptr) {
      // The constructor cannot report a failed fetch, so it shows up here when a hash is
      // requested.
      FailFromOpenSsl(error, "EVP_MD_fetch");
      return nullptr;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) {
      FailFromOpenSsl(error, "EVP_MD_CTX_new");
      return nullptr;
    }
    auto hash = std::make_unique<OpenSslSha256>(context, md_);
    // The hash owns the context by now, so returning null here also frees it.
    if (!hash->Reset(error)) return nullptr;
    return hash;
  }

 private:
  EVP_MD* md_ = nullptr;
};

}  // namespace

HashProvider& SystemHashProvider() {
  static OpenSslHashProvider provider;
  return provider;
}

}  // namespace platform
