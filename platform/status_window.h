// A status window: one line of text that a worker thread replaces, a close request refused while
// the worker is busy, and a window that closes itself two seconds after a successful outcome.
//
// Windows: a window class and a fixed-size main window with a "STATIC" status control; the worker
// sets the text with a synchronous private message and posts the outcome with another, and the
// window procedure refuses WM_CLOSE while the busy flag is set. POSIX has no window: each text is
// written as one UTF-8 line on stdout as it is shown, and the process ends when the worker does.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// What the worker thread may do with the window. Both calls are made from the worker thread only.
class StatusWindow {
 public:
  virtual ~StatusWindow() = default;
  // Replaces the status line with `text` and returns once it is shown (SendMessageW); the caller
  // may free the text afterwards.
  virtual void ShowText(std::u16string_view text) = 0;
  // Posts the worker's outcome (PostMessageW), without waiting: `success` starts the timer that
  // closes the window after 2000 ms; otherwise the window stays until the user closes it. The
  // caller clears the busy flag first, so the close request is honoured once the outcome is known.
  virtual void PostFinished(bool success) = 0;
  // Why the last text is a failure, in English, for whoever runs the POSIX twin from a terminal:
  // one line on stderr there. Windows shows nothing more than the status texts.
  virtual void ShowDetail(std::string_view reason) { (void)reason; }
};

// How the window looks (Windows), all texts UTF-16.
struct StatusWindowLook {
  std::u16string_view class_name;
  std::u16string_view title;
  std::u16string_view initial_text;  // the status line before the first ShowText
};

// Runs the window on the calling thread: creates it, starts `worker` on a thread of its own with
// the window, runs until the window ends (Windows: the message loop; POSIX: until the worker
// returns), joins the worker and returns the process's exit code. `busy` is read when the user asks
// to close the window: while it is true the request is ignored.
//
// Exit codes. Windows: 1 when the window class or the main window cannot be created (the worker
// never starts), else 0 whatever the outcome. POSIX: 0 when the worker posted success, else 1.
// A thread that cannot be started ends the process abnormally.
int RunStatusWindow(const StatusWindowLook& look, const std::atomic<bool>& busy,
                    const std::function<void(StatusWindow&)>& worker);

}  // namespace platform
