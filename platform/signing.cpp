/*
 * Thin wrappers over libsodium's one-shot calls: spans and fixed arrays go in, a value comes out,
 * and no state is kept between calls. Base64Decode alone has several steps: it decodes, trims,
 * then encodes the result again to compare it with the input.
 */
#include "platform/signing.h"

#include <sodium.h>

#include "platform/sealing.h"

namespace platform {

// The signing calls take keys and signatures as bare pointers without a size, so a wrong array
// length must stop the build.
static_assert(std::tuple_size_v<SigningPublicKey> == crypto_sign_PUBLICKEYBYTES);
static_assert(std::tuple_size_v<Signature> == crypto_sign_BYTES);

Blake2b512Digest Blake2b512Of(std::span<const std::uint8_t> bytes) {
  Blake2b512Digest digest{};
  crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
  return digest;
}

Signature SignDetached(std::span<const std::uint8_t> message, const SigningSecretKey& key) {
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.data());
  return signature;
}

bool VerifySignature(std::span<const std::uint8_t> message, const Signature& signature,
                     const SigningPublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  // Each 4 characters give 3 bytes; the extra 3 cover an incomplete last group.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // With `end` passed, libsodium reports success even if it stopped early, so the position is
  // compared too.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  // Only the one canonical text of the bytes: unused bits set, or missing padding, are refused,
  // so no second text of a signature passes for it.
  if (Base64Encode(bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace platform
