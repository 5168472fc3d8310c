// Ed25519 signatures, BLAKE2b and Base64 decoding (libsodium on every platform): what reading a
// minisign signature file takes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

using SigningPublicKey = std::array<std::uint8_t, 32>;  // Ed25519
using Signature = std::array<std::uint8_t, 64>;         // Ed25519, detached
using Blake2b512Digest = std::array<std::uint8_t, 64>;

// BLAKE2b with a 64-byte output and no key (crypto_generichash). REQUIRES:
// InitialiseSealingLibrary() >= 0, as for every call here.
Blake2b512Digest Blake2b512Of(std::span<const std::uint8_t> bytes);

using SigningSecretKey = std::array<std::uint8_t, 64>;  // Ed25519: the seed, then the public key

// `key`'s Ed25519 signature of `message` (crypto_sign_detached).
Signature SignDetached(std::span<const std::uint8_t> message, const SigningSecretKey& key);

// Whether `signature` is `key`'s Ed25519 signature of `message` (crypto_sign_verify_detached).
[[nodiscard]] bool VerifySignature(std::span<const std::uint8_t> message,
                                   const Signature& signature, const SigningPublicKey& key);

// Standard Base64 (RFC 4648 alphabet, "=" padding) decoded; nullopt for anything but the one
// canonical text of the bytes (as Base64Encode writes it), spaces and line breaks included.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace platform
