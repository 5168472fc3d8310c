#include <unistd.h>

#include <string>

#include "platform/text.h"
#include "platform/user_interface.h"

namespace platform {
namespace {

class StderrUserInterface final : public UserInterface {
 public:
  void ShowErrorMessage(std::u16string_view caption, std::u16string_view text) override {
    const std::string line = Utf16ToUtf8(OneDisplayLine(caption)).value_or("") + ": " +
                             Utf16ToUtf8(OneDisplayLine(text)).value_or("") + "\n";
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

  void ShowTerminalOnlyFailure(std::u16string_view caption, std::u16string_view text,
                               std::string_view reason) override {
    ShowErrorMessage(caption, text);
    ShowErrorDetail(reason);
  }
};

}  // namespace

UserInterface& SystemUserInterface() {
  static StderrUserInterface ui;
  return ui;
}

}  // namespace platform
