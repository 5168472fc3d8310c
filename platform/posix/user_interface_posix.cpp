/*
 * Shows errors as lines on stderr: a message is "caption: text", and a detail is a line of its
 * own. Both go through WriteTerminalLine, which blanks control characters, and the shared object
 * has no state.
 */
#include <unistd.h>

#include <string>

#include "platform/posix/terminal_posix.h"
#include "platform/text.h"
#include "platform/user_interface.h"

namespace platform {
namespace {

class StderrUserInterface final : public UserInterface {
 public:
  void ShowErrorMessage(std::u16string_view caption, std::u16string_view text) override {
    // A part that cannot be converted becomes empty, and the separator and the other part are
    // still written.
    internal::WriteTerminalLine(STDERR_FILENO, Utf16ToUtf8(OneDisplayLine(caption)).value_or("") +
                                                   ": " +
                                                   Utf16ToUtf8(OneDisplayLine(text)).value_or(""));
  }

  void ShowErrorDetail(std::string_view reason) override {
    internal::WriteTerminalLine(STDERR_FILENO, reason);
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
