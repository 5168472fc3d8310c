/*
 * Answers registry string reads on POSIX from the os-release file and uname, for the values under
 * kWindowsVersionKey alone. A read first matches the key, then has VersionValue turn the value
 * name into system text; the string read converts that to UTF-16 and checks it against the
 * caller's buffer size. Nothing is cached, so each read that gets past the key consults its source
 * again.
 */
#include <sys/utsname.h>

#include <optional>
#include <string>

#include "platform/posix/system_files_posix.h"
#include "platform/registry.h"

namespace platform {
namespace {

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char16_t c) {
      return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> OsRelease(const char* key) {
  std::optional<std::string> text = internal::ReadSystemFile("/etc/os-release");
  // The second path is tried only when the first file cannot be read, not when that file lacks the
  // key.
  if (!text) text = internal::ReadSystemFile("/usr/lib/os-release");
  if (!text) return std::nullopt;
  return internal::OsReleaseValue(*text, key);
}

// The string values the POSIX registry holds under kWindowsVersionKey; nullopt for a value it does
// not hold.
std::optional<std::string> VersionValue(std::u16string_view name) {
  if (EqualsIgnoringAsciiCase(name, u"ProductName")) {
    std::optional<std::string> value = OsRelease("PRETTY_NAME");
    // An empty name counts as missing here, so ProductName always has a value, "Linux" in the last
    // resort.
    if (!value || value->empty()) value = OsRelease("NAME");
    if (!value || value->empty()) value = "Linux";
    return value;
  }
  if (EqualsIgnoringAsciiCase(name, u"EditionID")) return OsRelease("VARIANT_ID");
  if (EqualsIgnoringAsciiCase(name, u"DisplayVersion")) return OsRelease("VERSION_ID");
  if (EqualsIgnoringAsciiCase(name, u"CurrentBuildNumber")) {
    struct utsname names {};
    if (uname(&names) != 0) return std::nullopt;
    return std::string(names.release);
  }
  return std::nullopt;
}

bool FailMissing(Error* error) {
  return Fail(error, kErrorFileNotFound,
              "no such value: the POSIX registry holds only the Windows version values");
}

class PosixRegistry final : public Registry {
 public:
  bool ReadLocalMachineString(std::u16string_view key_path, std::u16string_view value_name,
                              std::size_t buffer_bytes, std::u16string* value,
                              Error* error) override {
    if (!EqualsIgnoringAsciiCase(key_path, kWindowsVersionKey)) return FailMissing(error);
    const std::optional<std::string> text = VersionValue(value_name);
    if (!text) return FailMissing(error);
    std::u16string wide = internal::Utf16FromSystemText(*text);
    // The limit is in bytes and covers a terminating null: a value of 6 UTF-16 units needs 14
    // bytes, so a buffer of 12 fails, with *value left untouched.
    if ((wide.size() + 1) * sizeof(char16_t) > buffer_bytes) {
      return Fail(error, kErrorMoreData, "the value is longer than the buffer");
    }
    *value = std::move(wide);
    return true;
  }

  bool ReadLocalMachineDword(std::u16string_view key_path, std::u16string_view value_name,
                             std::uint32_t*, Error* error) override {
    // A name that has a value gets the type error below and an unknown one the missing error, so a
    // caller can tell them apart.
    if (!EqualsIgnoringAsciiCase(key_path, kWindowsVersionKey) || !VersionValue(value_name)) {
      return FailMissing(error);
    }
    return Fail(error, kErrorUnsupportedType, "the value is a string, not a DWORD");
  }
};

}  // namespace

Registry& SystemRegistry() {
  static PosixRegistry registry;
  return registry;
}

}  // namespace platform
