// New random GUIDs from the operating system.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform {

// A GUID in the layout of the Windows GUID structure: the text form prints data1, data2 and
// data3 as numbers, then the eight bytes of data4 in order.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// Thread-safe.
class GuidSource {
 public:
  virtual ~GuidSource() = default;
  // A new random (version 4, RFC 4122 variant) GUID from the system's cryptographic random
  // source (Windows: CoCreateGuid; POSIX: getrandom). Fails only when that source fails.
  [[nodiscard]] virtual bool NewGuid(Guid* guid, Error* error) = 0;
};

// The process's real source (static lifetime).
GuidSource& SystemGuidSource();

// The registry text form without braces, every letter lower case:
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 characters).
std::u16string FormatGuid(const Guid& guid);

}  // namespace platform
