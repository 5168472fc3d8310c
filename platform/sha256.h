// SHA-256 (FIPS 180-4) from the platform's cryptography service.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One running hash. Not thread-safe; make one per thread.
class Sha256Hash {
 public:
  virtual ~Sha256Hash() = default;
  [[nodiscard]] virtual bool Update(std::span<const std::uint8_t> data, Error* error) = 0;
  // Finishes the hash; the object may then be Reset and reused.
  [[nodiscard]] virtual bool Finish(Sha256Digest* digest, Error* error) = 0;
  [[nodiscard]] virtual bool Reset(Error* error) = 0;
};

// The SHA-256 provider, opened once per process. Thread-safe.
class HashProvider {
 public:
  virtual ~HashProvider() = default;
  // Null and `error` filled when the platform cannot hash.
  [[nodiscard]] virtual std::unique_ptr<Sha256Hash> NewSha256(Error* error) = 0;
};

// The process's real provider (static lifetime).
HashProvider& SystemHashProvider();

// Hexadecimal text of a digest: 64 digits, upper or lower case.
std::string DigestToHex(const Sha256Digest& digest, bool upper_case);

}  // namespace platform
