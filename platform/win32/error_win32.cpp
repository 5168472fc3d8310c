#include "platform/win32/error_win32.h"

#include "platform/text.h"

namespace platform::internal {

std::string WindowsErrorText(std::uint32_t code, HMODULE module) {
  const DWORD source = module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  std::u16string text(buffer, buffer + length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) {
    text.pop_back();
  }
  return Utf16ToUtf8(text).value_or("");
}

bool FailWindows(Error* error, std::string_view call, std::uint32_t code) {
  return FailCall(error, call, code, WindowsErrorText(code));
}

bool FailLastError(Error* error, std::string_view call) {
  return FailWindows(error, call, GetLastError());
}

std::wstring Win32Path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  // Directories must leave room for an 8.3 name below them (CreateDirectoryW: 248 characters).
  constexpr std::size_t kPlainLimit = MAX_PATH - 12;
  // MAX_PATH is 260, so the limit is 248: a path of 247 characters goes through unchanged, one of
  // 248 is rewritten.
  if (text.size() < kPlainLimit || text.starts_with(L"\\\\?\\")) return text;
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  // This call returns the size including the terminating null, the second one the length without
  // it, so a result of `needed` or more means the path did not fit.
  const DWORD needed = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return text;
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(text.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return text;
  full.resize(written);
  if (full.starts_with(L"\\\\.\\")) return full;  // a device path is used as it is
  // The share's two leading backslashes are dropped: \\server\share becomes \\?\UNC\server\share.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace platform::internal

namespace platform {

// GetLastError already holds the code of the call that failed.
void NoteLastError(std::uint32_t) {}

}  // namespace platform
