// Anonymous sealed boxes and Base64 (libsodium on every platform).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

using SealingPublicKey = std::array<std::uint8_t, 32>;  // X25519

inline constexpr std::size_t kSealOverheadBytes = 48;

// sodium_init: 0 on first success, 1 when already initialised, negative on failure.
// Thread-safe.
int InitialiseSealingLibrary();

// Seals `message` to `key` (crypto_box_seal). `sealed` receives message.size() + 48 bytes.
// Returns the library's result: 0 on success. REQUIRES: InitialiseSealingLibrary() >= 0.
int SealToPublicKey(std::span<const std::uint8_t> message, const SealingPublicKey& key,
                    std::vector<std::uint8_t>* sealed);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). Empty for empty input.
std::string Base64Encode(std::span<const std::uint8_t> bytes);

}  // namespace platform
