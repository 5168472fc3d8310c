#include <unistd.h>

#include <string>

#include "platform/text.h"
#include "platform/user_interface.h"

namespace platform {
namespace {

// `text` made fit for one line of valid UTF-16: control characters (CR and LF included) become
// spaces, unpaired surrogates become U+FFFD.
std::u16string OneLine(std::u16string_view text) {
  std::u16string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char16_t c = out[i];
    if (c < 0x20 || c == 0x7F) {
      out[i] = u' ';
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 &&
               out[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out[i] = u'\uFFFD';
    }
  }
  return out;
}

class StderrUserInterface final : public UserInterface {
 public:
  void ShowErrorMessage(std::u16string_view caption, std::u16string_view text) override {
    const std::string line =
        Utf16ToUtf8(OneLine(caption)).value_or("") + ": " + Utf16ToUtf8(OneLine(text)).value_or("") +
        "\n";
    // One write call, so concurrent messages do not interleave; nothing waits for a reader.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  }

  void ShowErrorDetail(std::string_view reason) override {
    std::string line(reason);
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    line += '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  }
};

}  // namespace

UserInterface& SystemUserInterface() {
  static StderrUserInterface ui;
  return ui;
}

}  // namespace platform
