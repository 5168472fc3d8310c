// Message boxes from user32.
#include <windows.h>

#include "platform/user_interface.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

class Win32UserInterface final : public UserInterface {
 public:
  // No owner window; returns once the user has dismissed the box.
  void ShowErrorMessage(std::u16string_view caption, std::u16string_view text) override {
    const std::wstring wide_caption = internal::Wide(caption);
    const std::wstring wide_text = internal::Wide(text);
    MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_OK | MB_ICONERROR);
  }
};

}  // namespace

UserInterface& SystemUserInterface() {
  static Win32UserInterface ui;
  return ui;
}

}  // namespace platform
