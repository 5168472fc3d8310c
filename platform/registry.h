// Reading values of the HKEY_LOCAL_MACHINE registry hive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Registry error codes (Windows system error codes).
inline constexpr std::uint32_t kErrorMoreData = 234;         // the value does not fit the buffer
inline constexpr std::uint32_t kErrorUnsupportedType = 1630;  // the value has another type

// The key that holds the Windows version values.
inline constexpr std::u16string_view kWindowsVersionKey =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Thread-safe. Key paths are relative to HKEY_LOCAL_MACHINE and compared without regard to case,
// as the registry does. A missing key or value fails with kErrorFileNotFound.
//
// POSIX mapping (Linux has no registry): only kWindowsVersionKey exists, and it holds the string
// values that describe the running system:
//   ProductName         PRETTY_NAME of /etc/os-release (else NAME, else "Linux")
//   EditionID           VARIANT_ID of /etc/os-release (missing when the file has none)
//   DisplayVersion      VERSION_ID of /etc/os-release (missing when the file has none)
//   CurrentBuildNumber  the kernel release of uname ("6.1.0-18-amd64")
// (/usr/lib/os-release is read when /etc/os-release is absent). There are no DWORD values, so UBR
// is missing; reading one of the strings above as a DWORD fails with kErrorUnsupportedType.
class Registry {
 public:
  virtual ~Registry() = default;

  // RegGetValueW restricted to REG_SZ into a zeroed buffer of `buffer_bytes` bytes: `*value` is
  // the text up to its terminator. A text that needs more than `buffer_bytes` with its UTF-16
  // terminator fails with kErrorMoreData; another type fails with kErrorUnsupportedType.
  [[nodiscard]] virtual bool ReadLocalMachineString(std::u16string_view key_path,
                                                    std::u16string_view value_name,
                                                    std::size_t buffer_bytes,
                                                    std::u16string* value, Error* error) = 0;
  // RegGetValueW restricted to REG_DWORD. `*value` is unchanged on failure.
  [[nodiscard]] virtual bool ReadLocalMachineDword(std::u16string_view key_path,
                                                   std::u16string_view value_name,
                                                   std::uint32_t* value, Error* error) = 0;
};

// The system's registry (static lifetime).
Registry& SystemRegistry();

}  // namespace platform
