// The status window from user32: one window class, a fixed-size main window with a "STATIC"
// status control, a message loop on the calling thread and the worker on a thread of its own.
//
// The worker never touches a window object: it sends kShowText (synchronously) and posts
// kFinished, and the window procedure does the rest on the UI thread. The window can only end
// after kFinished (a close request is refused while the busy flag is set, and the closing timer is
// started by kFinished), so every synchronous text of the worker reaches a live window.
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/status_window.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

// The worker's two private messages.
constexpr UINT kShowText = WM_APP + 1;  // lParam: a NUL-terminated UTF-16 text of the sender
constexpr UINT kFinished = WM_APP + 2;  // wParam: 1 full success, 0 any other outcome

constexpr UINT_PTR kCloseTimer = 1;
constexpr UINT kCloseDelayMilliseconds = 2000;

constexpr DWORD kMainStyle = WS_CAPTION | WS_SYSMENU;  // no sizing border, no min/max box
constexpr int kMainWidth = 500;                        // outer size, title bar and frame included
constexpr int kMainHeight = 140;
constexpr int kStatusX = 16;
constexpr int kStatusY = 25;
constexpr int kStatusWidth = 455;
constexpr int kStatusHeight = 60;

// What the window procedure needs; lives on RunStatusWindow's stack for the whole loop.
struct WindowState {
  const std::atomic<bool>* busy = nullptr;
  HWND status = nullptr;  // may stay null: the control's creation is not checked
};

LRESULT CALLBACK StatusWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case kShowText:
      if (state != nullptr && state->status != nullptr && lparam != 0) {
        SetWindowTextW(state->status, reinterpret_cast<const wchar_t*>(lparam));
      }
      return 0;
    case kFinished:
      if (wparam != 0) SetTimer(window, kCloseTimer, kCloseDelayMilliseconds, nullptr);
      return 0;
    case WM_TIMER:
      if (wparam != kCloseTimer) break;
      KillTimer(window, kCloseTimer);
      DestroyWindow(window);
      return 0;
    case WM_CLOSE:
      // Close box, system menu and Alt+F4 all arrive here: refused while the worker runs.
      if (state != nullptr && state->busy->load()) return 0;
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The worker's view of the window. Its calls come from the worker thread only.
class Win32StatusWindow final : public StatusWindow {
 public:
  explicit Win32StatusWindow(HWND window) : window_(window) {}

  void ShowText(std::u16string_view text) override {
    // A NUL-terminated copy: the view need not end with a NUL, and the caller may free its text
    // once this returns, which SendMessageW's synchronous handling allows.
    const std::wstring copy = internal::Wide(text);
    SendMessageW(window_, kShowText, 0, reinterpret_cast<LPARAM>(copy.c_str()));
  }

  void PostFinished(bool success) override { PostMessageW(window_, kFinished, success ? 1 : 0, 0); }

 private:
  HWND window_;
};

}  // namespace

int RunStatusWindow(const StatusWindowLook& look, const std::atomic<bool>& busy,
                    const std::function<void(StatusWindow&)>& worker) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const std::wstring class_name = internal::Wide(look.class_name);
  const std::wstring title = internal::Wide(look.title);
  const std::wstring initial_text = internal::Wide(look.initial_text);

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = 0;
  window_class.lpfnWndProc = &StatusWindowProcedure;
  window_class.cbClsExtra = 0;
  window_class.cbWndExtra = 0;
  window_class.hInstance = instance;
  // Icon resource 1 of the executable, once as it comes and once at the small-icon size.
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                       GetSystemMetrics(SM_CXSMICON),
                                                       GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  window_class.lpszMenuName = nullptr;
  window_class.lpszClassName = class_name.c_str();
  if (RegisterClassExW(&window_class) == 0) return 1;

  WindowState state;
  state.busy = &busy;
  const HWND window =
      CreateWindowExW(0, class_name.c_str(), title.c_str(), kMainStyle, CW_USEDEFAULT,
                      CW_USEDEFAULT, kMainWidth, kMainHeight, nullptr, nullptr, instance, &state);
  if (window == nullptr) return 1;
  state.status = CreateWindowExW(0, L"STATIC", initial_text.c_str(), WS_CHILD | WS_VISIBLE,
                                 kStatusX, kStatusY, kStatusWidth, kStatusHeight, window,
                                 nullptr /* control id 0 */, instance, nullptr);
  ShowWindow(window, SW_SHOW);  // the show command passed to the process is ignored

  // Set once the worker has returned, so the wait below knows when to stop handling its sends.
  const internal::UniqueHandle worker_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!worker_done.valid()) {
    DestroyWindow(window);
    return 1;
  }
  Win32StatusWindow status_window(window);
  std::thread thread([&status_window, &worker, &worker_done] {
    worker(status_window);
    SetEvent(worker_done.get());
  });

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Normally the window is gone by now. Should the loop have ended otherwise (GetMessageW
  // failing, a WM_QUIT from elsewhere) while the worker still runs, the window goes now: it must
  // not reach `state` once this returns, and the worker's later ShowText calls then return at
  // once instead of waiting for a loop that has ended. A send already under way is handled while
  // the worker is awaited, so the worker can never block on this thread.
  if (IsWindow(window)) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
  const HANDLE done = worker_done.get();
  while (MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_SENDMESSAGE) ==
         WAIT_OBJECT_0 + 1) {
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  thread.join();
  return 0;
}

}  // namespace platform
