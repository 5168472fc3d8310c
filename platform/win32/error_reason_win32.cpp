/*
 * Gives the readable reason for an error: the system's message for its code, or the error's own
 * text when the code is success or no usable message comes back.
 */
#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {

std::string ErrorReason(const Error& error) {
  if (error.code == kErrorSuccess) return error.text;
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error.code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::u16string text;
  if (length > 0 && message != nullptr) {
    text.assign(reinterpret_cast<const char16_t*>(message), length);
  }
  // The system allocated this buffer, so it is released here, after the text has been copied out.
  if (message != nullptr) ::LocalFree(message);
  // The system's messages end with a line break.
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) {
    text.pop_back();
  }
  std::optional<std::string> utf8 = Utf16ToUtf8(text);
  return utf8 && !utf8->empty() ? *utf8 : error.text;
}

}  // namespace platform
