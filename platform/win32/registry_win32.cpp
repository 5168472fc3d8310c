// HKEY_LOCAL_MACHINE values through RegGetValueW, always from the registry's 64-bit view.
//
// Which view: the programs are 32-bit and mostly run on 64-bit Windows. There HKLM\SOFTWARE is
// redirected for 32-bit processes to HKLM\SOFTWARE\WOW6432Node, and
// SOFTWARE\Microsoft\Windows NT\CurrentVersion is not among the shared keys (only some of its
// subkeys are, such as Fonts, ProfileList and Time Zones) nor reflected (reflection ended with
// Windows 7). Without a view flag a 32-bit process would read the separate WOW6432Node copy:
// Windows fills it with version values too, but it is a second copy, kept up by setup and
// servicing, and not the one the system itself and 64-bit tools read. The report describes the
// system, so the key is opened with KEY_WOW64_64KEY: the system's own copy on 64-bit Windows, and
// no change on 32-bit Windows, which ignores the flag. RRF_SUBKEY_WOW6464KEY would do the same in
// one call, but Windows 8.1 and earlier do not apply it, so the key is opened first and
// RegGetValueW reads from the open key.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <limits>
#include <vector>

#include "platform/registry.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

// An open registry key, closed on destruction.
class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  HKEY* out() { return &key_; }
  [[nodiscard]] HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A name the wide calls take as a terminated string: one with a NUL inside would be cut there and
// name another key or value, so it names none.
bool Nameable(std::u16string_view name) { return name.find(u'\0') == std::u16string_view::npos; }

bool FailMissing(Error* error) {
  return internal::FailWindows(error, "RegGetValueW", ERROR_FILE_NOT_FOUND);
}

// Opens HKLM\`key_path` in the 64-bit view for reading values.
bool OpenLocalMachineKey(std::u16string_view key_path, OpenKey* key, Error* error) {
  if (!Nameable(key_path)) return FailMissing(error);
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, internal::Wide(key_path).c_str(), 0,
                                       KEY_QUERY_VALUE | KEY_WOW64_64KEY, key->out());
  if (opened != ERROR_SUCCESS) {
    return internal::FailWindows(error, "RegOpenKeyExW", static_cast<std::uint32_t>(opened));
  }
  return true;
}

class Win32Registry final : public Registry {
 public:
  bool ReadLocalMachineString(std::u16string_view key_path, std::u16string_view value_name,
                              std::size_t buffer_bytes, std::u16string* value,
                              Error* error) override {
    if (!Nameable(value_name)) return FailMissing(error);
    OpenKey key;
    if (!OpenLocalMachineKey(key_path, &key, error)) return false;
    // The call is handed exactly `buffer_bytes`. The storage has room for one more character so
    // that it is never empty: with no buffer at all RegGetValueW would report the size and
    // succeed instead of failing with ERROR_MORE_DATA.
    const DWORD size = static_cast<DWORD>(
        std::min<std::size_t>(buffer_bytes, std::numeric_limits<DWORD>::max() - sizeof(wchar_t)));
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD written = size;
    const LSTATUS read = RegGetValueW(key.get(), nullptr, internal::Wide(value_name).c_str(),
                                      RRF_RT_REG_SZ, nullptr, buffer.data(), &written);
    if (read != ERROR_SUCCESS) {
      return internal::FailWindows(error, "RegGetValueW", static_cast<std::uint32_t>(read));
    }
    // RegGetValueW terminates the text it returns; a stored text with a NUL inside ends there.
    const std::size_t characters = std::min<std::size_t>(written, size) / sizeof(wchar_t);
    *value = internal::FromWide(
        std::wstring_view(buffer.data(), wcsnlen(buffer.data(), characters)));
    return true;
  }

  bool ReadLocalMachineDword(std::u16string_view key_path, std::u16string_view value_name,
                             std::uint32_t* value, Error* error) override {
    if (!Nameable(value_name)) return FailMissing(error);
    OpenKey key;
    if (!OpenLocalMachineKey(key_path, &key, error)) return false;
    DWORD number = 0;
    DWORD size = sizeof number;
    // REG_DWORD only (not RRF_RT_DWORD, which also lets a 4-byte REG_BINARY through).
    const LSTATUS read = RegGetValueW(key.get(), nullptr, internal::Wide(value_name).c_str(),
                                      RRF_RT_REG_DWORD, nullptr, &number, &size);
    if (read != ERROR_SUCCESS) {
      return internal::FailWindows(error, "RegGetValueW", static_cast<std::uint32_t>(read));
    }
    *value = number;
    return true;
  }
};

}  // namespace

Registry& SystemRegistry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace platform
