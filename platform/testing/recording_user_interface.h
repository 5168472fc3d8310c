// A user interface that records what it was asked to show, for tests of a program's entry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/user_interface.h"

namespace platform::testing {

class RecordingUserInterface final : public UserInterface {
 public:
  void ShowErrorMessage(std::u16string_view caption, std::u16string_view text) override {
    messages.emplace_back(caption, text);
  }
  void ShowErrorDetail(std::string_view reason) override { details.emplace_back(reason); }
  void ShowTerminalOnlyFailure(std::u16string_view caption, std::u16string_view text,
                               std::string_view reason) override {
    terminal_only.emplace_back(std::u16string(caption) + u": " + std::u16string(text),
                               std::string(reason));
  }
  std::vector<std::pair<std::u16string, std::u16string>> messages;
  std::vector<std::string> details;
  std::vector<std::pair<std::u16string, std::string>> terminal_only;
};

}  // namespace platform::testing
