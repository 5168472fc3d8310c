// The status window as the user and the worker meet it: the texts the worker shows, the close
// request refused while the worker is busy, the window that closes itself two seconds after a
// success and stays after any other outcome, and the exit code 1 when no window can be made.
// Needs a display (the Wine test runs have a virtual one). A window class stays registered for
// the rest of the process, so every run here uses a class name of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/status_window.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::u16string_view kTitle = u"Torvane ログ送信";
constexpr std::u16string_view kPreparing = u"ログ送信を準備しています。";

std::wstring Wide(std::u16string_view text) { return {text.begin(), text.end()}; }

std::u16string TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return {text, text + std::wcslen(text)};
}

HWND MainWindowOf(std::u16string_view class_name) {
  return FindWindowW(Wide(class_name).c_str(), nullptr);
}

HWND StatusControlOf(HWND main) { return FindWindowExW(main, nullptr, L"STATIC", nullptr); }

struct RunResult {
  int exit_code = -1;
  bool worker_ran = false;
  bool watchdog_fired = false;  // the run had to be ended from outside
  Clock::time_point ended;
};

// Runs the window on this thread. A run still going after `limit` is ended with WM_QUIT, so a
// fault fails the test instead of hanging the test program.
RunResult RunGuarded(std::u16string_view class_name, const std::atomic<bool>& busy,
                     const std::function<void(StatusWindow&)>& worker,
                     Clock::duration limit = 60s) {
  RunResult result;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  const DWORD ui_thread = GetCurrentThreadId();
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_changed.wait_for(lock, limit, [&] { return done; })) {
      result.watchdog_fired = true;
      PostThreadMessageW(ui_thread, WM_QUIT, 0, 0);
    }
  });
  result.exit_code =
      RunStatusWindow({class_name, kTitle, kPreparing}, busy, [&](StatusWindow& window) {
        result.worker_ran = true;
        worker(window);
      });
  result.ended = Clock::now();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_one();
  watchdog.join();
  return result;
}

TEST(StatusWindowWin32Test, ShowsEachTextRefusesToCloseWhileBusyAndClosesItselfAfterSuccess) {
  constexpr std::u16string_view kClass = u"TvStatusWindowTest.Success";
  const std::u16string collecting = u"ログを収集しています。対象 3 件";
  // A view into a longer text: only the view's characters may be shown.
  const std::u16string longer = u"ログ送信が完了しました。(not part of the text)";
  const std::u16string_view done_text = std::u16string_view(longer).substr(0, 12);

  std::atomic<bool> busy{true};
  std::u16string initial_seen, collecting_seen, done_seen, after_null_seen;
  bool found = false, stayed_after_close = false, open_halfway = false;
  Clock::time_point finished_at;
  const RunResult run = RunGuarded(kClass, busy, [&](StatusWindow& window) {
    const HWND main = MainWindowOf(kClass);
    const HWND status = StatusControlOf(main);
    found = main != nullptr && status != nullptr;
    initial_seen = TextOf(status);
    window.ShowText(collecting);  // synchronous: shown before it returns, no waiting here
    collecting_seen = TextOf(status);
    window.ShowText(done_text);
    done_seen = TextOf(status);
    SendMessageW(main, WM_APP + 1, 0, 0);  // no text: the line stays
    after_null_seen = TextOf(status);

    // The close box and Alt+F4 both come as WM_CLOSE (the close box through SC_CLOSE).
    SendMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    SendMessageW(main, WM_CLOSE, 0, 0);
    stayed_after_close = IsWindow(main) && IsWindowVisible(main);

    busy = false;
    finished_at = Clock::now();
    window.PostFinished(true);
    // Halfway through the two seconds the window is still up. (Taking the window down takes
    // Wine itself up to two seconds without a window manager, so the time the run ends cannot
    // tell a window closed at once from one closed on time.)
    std::this_thread::sleep_for(1s);
    open_halfway = IsWindow(main) && IsWindowVisible(main);
  });

  ASSERT_FALSE(run.watchdog_fired) << "the window did not close itself";
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(found) << "no main window with a STATIC control of the class";
  EXPECT_EQ(initial_seen, kPreparing);
  EXPECT_EQ(collecting_seen, collecting);
  EXPECT_EQ(done_seen, u"ログ送信が完了しました。");
  EXPECT_EQ(after_null_seen, done_seen);
  EXPECT_TRUE(stayed_after_close) << "closed while the worker was busy";
  EXPECT_TRUE(open_halfway) << "closed before its two seconds";
  const auto open_after_success = run.ended - finished_at;
  EXPECT_GE(open_after_success, 1900ms) << "closed before its two seconds";
  EXPECT_LT(open_after_success, 6s) << "did not close itself after its two seconds";
  EXPECT_EQ(MainWindowOf(kClass), nullptr) << "the window outlived the run";
}

TEST(StatusWindowWin32Test, AfterAnyOtherOutcomeTheWindowStaysUntilTheUserClosesIt) {
  constexpr std::u16string_view kClass = u"TvStatusWindowTest.Failure";
  const std::u16string failed = u"ログ送信が完了していません。次回起動時に再送します。";
  std::atomic<bool> busy{true};
  bool stayed_past_success_delay = false;
  std::u16string last_text;
  Clock::time_point close_asked;
  const RunResult run = RunGuarded(kClass, busy, [&](StatusWindow& window) {
    window.ShowText(failed);
    busy = false;
    window.PostFinished(false);
    // Longer than the closing delay of a success; then the user's close request, now honoured.
    std::this_thread::sleep_for(3s);
    const HWND main = MainWindowOf(kClass);
    stayed_past_success_delay = main != nullptr && IsWindowVisible(main);
    last_text = TextOf(StatusControlOf(main));
    close_asked = Clock::now();
    PostMessageW(main, WM_CLOSE, 0, 0);
  });

  ASSERT_FALSE(run.watchdog_fired) << "the window did not close on the user's request";
  EXPECT_EQ(run.exit_code, 0) << "the outcome must not reach the exit code";
  EXPECT_TRUE(stayed_past_success_delay);
  EXPECT_EQ(last_text, failed);
  EXPECT_GE(run.ended, close_asked);
  EXPECT_EQ(MainWindowOf(kClass), nullptr);
}

// A message loop that ends while the worker still runs (a stray WM_QUIT) leaves the worker's
// later texts nowhere to wait: the run ends once the worker has returned.
TEST(StatusWindowWin32Test, ALoopEndedEarlyNeverLeavesTheWorkerWaiting) {
  constexpr std::u16string_view kClass = u"TvStatusWindowTest.StrayQuit";
  std::atomic<bool> busy{true};
  std::atomic<bool> returned{false};
  std::atomic<bool> worker_finished{false};
  std::thread ui([&] {
    const DWORD ui_thread = GetCurrentThreadId();
    (void)RunStatusWindow({kClass, kTitle, kPreparing}, busy, [&](StatusWindow& window) {
      PostThreadMessageW(ui_thread, WM_QUIT, 0, 0);
      std::this_thread::sleep_for(300ms);  // the loop has ended by now
      window.ShowText(u"ログを収集しています。対象 1 件");
      window.ShowText(u"ログ送信が完了しました。");
      busy = false;
      window.PostFinished(true);
      worker_finished = true;
    });
    returned = true;
  });
  const auto end = Clock::now() + 20s;
  while (!returned && Clock::now() < end) std::this_thread::sleep_for(10ms);
  if (!returned) {
    ADD_FAILURE() << "the run still waits 20 s after its loop ended";
    std::_Exit(1);  // the stuck threads would keep the test program from ending
  }
  ui.join();
  EXPECT_TRUE(worker_finished);
  EXPECT_EQ(MainWindowOf(kClass), nullptr);
}

TEST(StatusWindowWin32Test, LooksAsGiven) {
  constexpr std::u16string_view kClass = u"TvStatusWindowTest.Look";
  struct Seen {
    std::u16string title, status_class;
    LONG style = 0, status_style = 0;
    RECT outer{}, status{};  // status: in the main window's client coordinates
    int status_id = -1;
    bool top_level = false, no_menu = false;
    WNDCLASSEXW window_class{};
    BOOL class_found = FALSE;
  } seen;
  std::atomic<bool> busy{true};
  const RunResult run = RunGuarded(kClass, busy, [&](StatusWindow& window) {
    const HWND main = MainWindowOf(kClass);
    const HWND status = StatusControlOf(main);
    seen.title = TextOf(main);
    seen.style = GetWindowLongW(main, GWL_STYLE);
    GetWindowRect(main, &seen.outer);
    seen.top_level = GetAncestor(main, GA_PARENT) == GetDesktopWindow();
    seen.no_menu = GetMenu(main) == nullptr;
    wchar_t name[64] = {};
    GetClassNameW(status, name, 64);
    seen.status_class.assign(name, name + std::wcslen(name));
    seen.status_style = GetWindowLongW(status, GWL_STYLE);
    seen.status_id = GetDlgCtrlID(status);
    GetWindowRect(status, &seen.status);
    MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&seen.status), 2);
    seen.window_class.cbSize = sizeof(seen.window_class);
    seen.class_found =
        GetClassInfoExW(GetModuleHandleW(nullptr), Wide(kClass).c_str(), &seen.window_class);
    busy = false;
    window.PostFinished(false);
    PostMessageW(main, WM_CLOSE, 0, 0);
  });

  ASSERT_FALSE(run.watchdog_fired);
  EXPECT_EQ(seen.title, kTitle);
  // A title bar with system menu and close box; no sizing border, no minimise or maximise box.
  EXPECT_EQ(seen.style & (WS_CAPTION | WS_SYSMENU | WS_VISIBLE),
            WS_CAPTION | WS_SYSMENU | WS_VISIBLE);
  EXPECT_EQ(seen.style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CHILD), 0);
  EXPECT_EQ(seen.outer.right - seen.outer.left, 500);
  EXPECT_EQ(seen.outer.bottom - seen.outer.top, 140);
  EXPECT_TRUE(seen.top_level);
  EXPECT_TRUE(seen.no_menu);

  EXPECT_EQ(seen.status_class, u"Static");  // the system's class, whatever the case asked for
  EXPECT_EQ(seen.status_style & (WS_CHILD | WS_VISIBLE), WS_CHILD | WS_VISIBLE);
  EXPECT_EQ(seen.status_style & SS_TYPEMASK, SS_LEFT);  // left-aligned, word-wrapping
  EXPECT_EQ(seen.status_id, 0);
  EXPECT_EQ(seen.status.left, 16);
  EXPECT_EQ(seen.status.top, 25);
  EXPECT_EQ(seen.status.right - seen.status.left, 455);
  EXPECT_EQ(seen.status.bottom - seen.status.top, 60);

  ASSERT_TRUE(seen.class_found);
  EXPECT_EQ(seen.window_class.style, 0u);
  EXPECT_EQ(seen.window_class.cbClsExtra, 0);
  EXPECT_EQ(seen.window_class.cbWndExtra, 0);
  EXPECT_EQ(seen.window_class.hCursor, LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));  // arrow
  EXPECT_EQ(seen.window_class.hbrBackground,
            reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1)));
  EXPECT_EQ(seen.window_class.lpszMenuName, nullptr);
}

LRESULT CALLBACK OtherProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK RefuseEveryWindow(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND) return 1;  // CreateWindowExW fails
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(StatusWindowWin32Test, WithoutItsClassOrItsWindowTheRunEndsWithOneAndNoWorker) {
  struct Case {
    const char* name;
    std::u16string class_name;
    // Makes the window impossible; returns what undoes it.
    std::function<std::function<void()>(const std::wstring& class_name)> prepare;
  };
  // (A class name longer than an atom holds, 255 characters, is refused too; it is no case here
  // because Wine 8 overruns its heap on names of about 280 characters and more.)
  const Case cases[] = {
      {"class already registered by this program with another procedure",
       u"TvStatusWindowTest.Taken",
       [](const std::wstring& class_name) -> std::function<void()> {
         WNDCLASSEXW other{};
         other.cbSize = sizeof(other);
         other.lpfnWndProc = &OtherProcedure;
         other.hInstance = GetModuleHandleW(nullptr);
         other.lpszClassName = class_name.c_str();
         EXPECT_NE(RegisterClassExW(&other), 0);
         return [class_name] { UnregisterClassW(class_name.c_str(), GetModuleHandleW(nullptr)); };
       }},
      {"main window refused", u"TvStatusWindowTest.Refused",
       [](const std::wstring&) -> std::function<void()> {
         const HHOOK hook =
             SetWindowsHookExW(WH_CBT, &RefuseEveryWindow, nullptr, GetCurrentThreadId());
         EXPECT_NE(hook, nullptr);
         return [hook] { UnhookWindowsHookEx(hook); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring wide_class = Wide(c.class_name);
    const std::function<void()> undo = c.prepare(wide_class);
    std::atomic<bool> busy{true};
    // Were a window made after all, this ends it in two seconds.
    const RunResult run = RunGuarded(c.class_name, busy, [&busy](StatusWindow& window) {
      busy = false;
      window.PostFinished(true);
    });
    undo();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_FALSE(run.worker_ran);
    EXPECT_FALSE(run.watchdog_fired);
  }
}

}  // namespace
}  // namespace platform
