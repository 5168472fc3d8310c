// Message boxes.
#pragma once

#include <string_view>

namespace platform {

// Thread-safe.
class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // An error message box with an OK button and no owner window (MessageBoxW with MB_OK |
  // MB_ICONERROR); on Windows it blocks until dismissed. POSIX: one line on stderr,
  // "<caption>: <text>" in UTF-8 with line breaks in the text replaced by spaces and invalid
  // UTF-16 replaced by U+FFFD; it waits for nobody.
  virtual void ShowErrorMessage(std::u16string_view caption, std::u16string_view text) = 0;

  // The English reason behind the message just shown, for whoever runs the program from a
  // terminal. Windows shows nothing (the message box keeps its fixed text); POSIX writes it as one
  // more UTF-8 line on stderr, control characters replaced by spaces.
  virtual void ShowErrorDetail(std::string_view reason) { (void)reason; }

  // A failure that the Windows program ends without a word, as it ends a run that found another
  // instance: Windows shows nothing. POSIX writes the ShowErrorMessage line and then the
  // ShowErrorDetail line, so that whoever runs the twin from a terminal learns why it stopped.
  virtual void ShowTerminalOnlyFailure(std::u16string_view caption, std::u16string_view text,
                                       std::string_view reason) {
    (void)caption;
    (void)text;
    (void)reason;
  }
};

// The process's real user interface (static lifetime).
UserInterface& SystemUserInterface();

}  // namespace platform
