#include <unistd.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "platform/status_window.h"
#include "platform/posix/terminal_posix.h"
#include "platform/text.h"

namespace platform {
namespace {

// Writes each text as it is shown; a reader that went away (a closed pipe) loses the text, never
// the run.
class StdoutStatusWindow final : public StatusWindow {
 public:
  void ShowText(std::u16string_view text) override {
    // One line each: a text with a line break cannot pass for two texts.
    const std::string line = Utf16ToUtf8(OneDisplayLine(text)).value_or("");
    std::lock_guard lock(mutex_);
    internal::WriteTerminalLine(STDOUT_FILENO, line);
  }

  void ShowDetail(std::string_view reason) override {
    std::lock_guard lock(mutex_);
    internal::WriteTerminalLine(STDERR_FILENO, reason);
  }

  void PostFinished(bool success) override {
    std::lock_guard lock(mutex_);
    if (!finished_) success_ = success;
    finished_ = true;
  }

  [[nodiscard]] bool succeeded() {
    std::lock_guard lock(mutex_);
    return finished_ && success_;
  }

 private:
  std::mutex mutex_;
  bool finished_ = false;
  bool success_ = false;
};

}  // namespace

int RunStatusWindow(const StatusWindowLook& look, const std::atomic<bool>& busy,
                    const std::function<void(StatusWindow&)>& worker) {
  // Nothing to draw and no user to ask to close: the look and the busy flag have no use here.
  (void)look;
  (void)busy;
  // A reader that closed its end (`Logferry | head -1`) must not end the process between an
  // accepted upload and the deletion of its logs: the write fails with EPIPE instead.
  (void)::signal(SIGPIPE, SIG_IGN);
  StdoutStatusWindow window;
  std::thread thread([&window, &worker] { worker(window); });
  thread.join();
  return window.succeeded() ? 0 : 1;
}

}  // namespace platform
