/*
 * Thin wrappers over libsodium that seal a message to a public key and write bytes as Base64 text;
 * the library must be initialised before anything is sealed.
 */
#include "platform/sealing.h"

#include <sodium.h>

namespace platform {

static_assert(kSealOverheadBytes == crypto_box_SEALBYTES);

int InitialiseSealingLibrary() { return sodium_init(); }

int SealToPublicKey(std::span<const std::uint8_t> message, const SealingPublicKey& key,
                    std::vector<std::uint8_t>* sealed) {
  // The extra 48 bytes hold the one-time public key and the authenticator, so a 100-byte message
  // needs 148.
  sealed->assign(message.size() + crypto_box_SEALBYTES, 0);
  return crypto_box_seal(sealed->data(), message.data(), message.size(), key.data());
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // Three input bytes give a length of 5: four characters and the zero.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.resize(text.size() - 1);  // the encoded length counts the terminating zero
  return text;
}

}  // namespace platform
