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
#include "bootrelay/update/list_signing.h"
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
  [[nodiscard]] std::string PublicLine() const { return FormatUpdateKey(key_); }

  // A signature file over `header` with `comment`, naming `claimed` (default: this key's id).
  [[nodiscard]] std::string Sign(std::string_view header, std::string_view comment,
                                 std::optional<UpdateKeyId> claimed = std::nullopt) const {
    return SignHeaderList(claimed.value_or(key_.id), secret_, header, comment,
                          "signature from a test key");
  }

 private:
  UpdateKey key_;
  platform::SigningSecretKey secret_{};
};

}  // namespace bootrelay::test
