#include "platform/error.h"

namespace platform {

std::string FormatApiError(std::string_view prefix, std::uint32_t code, std::string_view message) {
  std::string text(prefix);
  text += " [";
  text += std::to_string(code);
  text += ']';
  if (!message.empty()) {
    text += ' ';
    text += message;
  }
  return text;
}

bool FailCall(Error* error, std::string_view call, std::uint32_t code, std::string_view message) {
  if (error == nullptr) return Fail(nullptr, code, {});
  return Fail(error, code, FormatApiError(std::string(call) + " failed", code, message));
}

}  // namespace platform
