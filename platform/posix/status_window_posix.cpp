#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "platform/status_window.h"
#include "platform/text.h"

namespace platform {
namespace {

// Writes each text as it is shown; a reader that went away (a closed pipe) loses the text, never
// the run.
class StdoutStatusWindow final : public StatusWindow {
 public:
  void ShowText(std::u16string_view text) override {
    // One line each: a text with a line break cannot pass for two texts.
    const std::string line = Utf16ToUtf8(OneDisplayLine(text)).value_or("") + "\n";
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t written = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      done += static_cast<std::size_t>(written);
    }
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
