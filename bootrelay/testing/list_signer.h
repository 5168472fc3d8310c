// Test support: an update key that signs header lists as minisign does (prehashed Ed25519 with a
// signed trusted comment), for the signature verifier's tests and fuzz target.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootrelay/update/list_signature.h"
#include "platform/sealing.h"

namespace bootrelay::test {

class ListSigner {
 public:
  // A key of id `id_byte` repeated; from `seed` when given, so a fuzz corpus stays valid.
  explicit ListSigner(std::uint8_t id_byte,
                      std::optional<std::array<std::uint8_t, crypto_sign_SEEDBYTES>> seed = {}) {
    if (platform::InitialiseSealingLibrary() < 0) std::abort();
    if (seed) {
      crypto_sign_seed_keypair(key_.public_key.data(), secret_.data(), seed->data());
    } else {
      crypto_sign_keypair(key_.public_key.data(), secret_.data());
    }
    key_.id.fill(id_byte);
  }

  [[nodiscard]] const UpdateKey& key() const { return key_; }

  // The public key line, base64("Ed" || id || key).
  [[nodiscard]] std::string PublicLine() const {
    std::vector<std::uint8_t> bytes = {'E', 'd'};
    bytes.insert(bytes.end(), key_.id.begin(), key_.id.end());
    bytes.insert(bytes.end(), key_.public_key.begin(), key_.public_key.end());
    return platform::Base64Encode(bytes);
  }

  // A signature file over `header` with `comment`, naming `claimed` (default: this key's id).
  [[nodiscard]] std::string Sign(std::string_view header, std::string_view comment,
                                 std::optional<UpdateKeyId> claimed = std::nullopt) const {
    const platform::Blake2b512Digest digest = platform::Blake2b512Of(
        {reinterpret_cast<const std::uint8_t*>(header.data()), header.size()});
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_.data());
    std::vector<std::uint8_t> line = {'E', 'D'};
    const UpdateKeyId id = claimed.value_or(key_.id);
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, signed_comment.data(), signed_comment.size(),
                         secret_.data());
    return "untrusted comment: signature from a test key\n" + platform::Base64Encode(line) +
           "\ntrusted comment: " + std::string(comment) + "\n" + platform::Base64Encode(global) +
           "\n";
  }

 private:
  UpdateKey key_;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
};

}  // namespace bootrelay::test
