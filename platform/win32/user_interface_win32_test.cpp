// The error message box as a user meets it: a box of the system's message-box class with the
// caption, the text, the error icon and an OK button, that holds the caller until it is answered.
// Needs a display (the Wine test runs have a virtual one).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/user_interface.h"

namespace platform {
namespace {

struct SeenBox {
  std::u16string caption;
  std::u16string text;
  bool error_icon = false;
  bool ok_button = false;
};

// Waits (bounded) for the message box of `thread`, records what it shows and presses OK.
bool AnswerBoxOf(DWORD thread, SeenBox* seen, std::atomic<bool>* answered) {
  for (int i = 0; i < 2000; ++i) {
    HWND box = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND window, LPARAM found) -> BOOL {
          wchar_t name[64] = {};
          GetClassNameW(window, name, 64);
          if (std::wstring_view(name) != L"#32770" || !IsWindowVisible(window)) return TRUE;
          *reinterpret_cast<HWND*>(found) = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&box));
    if (box != nullptr) {
      wchar_t caption[256] = {};
      GetWindowTextW(box, caption, 256);
      wchar_t text[1024] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the message text of the system's box
      seen->caption.assign(caption, caption + std::wcslen(caption));
      seen->text.assign(text, text + std::wcslen(text));
      const HICON error_icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32513));  // IDI_ERROR
      for (const int id : {20, 0x440}) {  // the icon's control: Windows 20, Wine 0x440
        const HWND icon = GetDlgItem(box, id);
        if (icon != nullptr && reinterpret_cast<HICON>(SendMessageW(icon, STM_GETICON, 0, 0)) ==
                                   error_icon) {
          seen->error_icon = true;
        }
      }
      const HWND ok = GetDlgItem(box, IDOK);
      seen->ok_button = ok != nullptr && GetDlgItem(box, IDCANCEL) == nullptr;
      *answered = true;
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(UserInterfaceWin32Test, ErrorBoxShowsCaptionTextAndIconAndWaitsForTheUser) {
  const std::u16string caption = u"旧Torvane";
  const std::u16string text = u"Relaymain.exeの更新または起動に失敗しました。";
  SeenBox seen;
  std::atomic<bool> answered{false};
  const DWORD me = GetCurrentThreadId();
  std::thread answerer([&] {
    if (!AnswerBoxOf(me, &seen, &answered)) {
      // No box came: close whatever this thread shows, so the test cannot hang.
      EnumThreadWindows(me, [](HWND window, LPARAM) -> BOOL {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
      }, 0);
    }
  });
  SystemUserInterface().ShowErrorMessage(caption, text);
  const bool returned_after_answer = answered.load();
  answerer.join();

  ASSERT_TRUE(answered) << "no message box appeared";
  EXPECT_TRUE(returned_after_answer) << "the call returned before the box was answered";
  EXPECT_EQ(seen.caption, caption);
  EXPECT_EQ(seen.text, text);
  EXPECT_TRUE(seen.error_icon);
  EXPECT_TRUE(seen.ok_button);
}

}  // namespace
}  // namespace platform
