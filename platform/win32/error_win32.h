// Support shared by the Windows implementations: error texts, UTF-16 strings for the wide calls,
// long paths, owned handles and file times.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"

namespace platform::internal {

// The message text of a Windows error code from the system's message table, or from the message
// table of `module` when given (FormatMessageW), as UTF-8 without its trailing line break; empty
// when the table has no text for the code.
std::string WindowsErrorText(std::uint32_t code, HMODULE module = nullptr);

// Fills `error` with the code and "<call> failed [<code>] <system text>"; returns false.
bool FailWindows(Error* error, std::string_view call, std::uint32_t code);
// The same with GetLastError() read first thing.
bool FailLastError(Error* error, std::string_view call);

// The wide string of UTF-16 text (wchar_t is 16 bits on Windows).
inline std::wstring Wide(std::u16string_view text) { return {text.begin(), text.end()}; }
inline std::u16string FromWide(std::wstring_view text) { return {text.begin(), text.end()}; }

// The form of `path` to hand to a wide file call. Paths that fit the classic length limit go as
// they are; longer ones are made absolute and given the "\\?\" prefix ("\\?\UNC\" for a share),
// which lifts the limit of MAX_PATH characters (the prefix also turns off the call's own
// normalisation, so the path is normalised here first).
std::wstring Win32Path(const std::filesystem::path& path);

// A kernel handle closed on destruction.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = other.Release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  // Closes the handle; false with the error when CloseHandle fails.
  bool Reset() {
    if (!valid()) {
      handle_ = nullptr;
      return true;
    }
    const BOOL closed = CloseHandle(handle_);
    handle_ = nullptr;
    return closed != FALSE;
  }

 private:
  HANDLE handle_ = nullptr;
};

inline FileTime FromFiletime(const FILETIME& time) {
  return (static_cast<FileTime>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME ToFiletime(FileTime time) {
  FILETIME result;
  result.dwLowDateTime = static_cast<DWORD>(time & 0xFFFFFFFFu);
  result.dwHighDateTime = static_cast<DWORD>(time >> 32);
  return result;
}

}  // namespace platform::internal
