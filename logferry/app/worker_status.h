// The worker's only ways to reach the window: show_status and finish_worker.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/status_window.h"

namespace logferry {

// Shared by the worker (writes, once) and the window (reads on a close request). True from
// before the worker starts until finish_worker.
using BusyFlag = std::atomic<bool>;

// Used from the worker thread only.
class WorkerStatus {
 public:
  WorkerStatus(platform::StatusWindow& window, BusyFlag& busy) : window_(window), busy_(busy) {}

  // Shows `text` as the whole status line; returns once it is shown.
  void show_status(std::u16string_view text) { window_.ShowText(text); }

  // Why the last status is a failure, in English (a line on stderr on POSIX; Windows shows only
  // the status texts).
  void show_detail(std::string_view reason) { window_.ShowDetail(reason); }

  // Clears the busy flag, then posts the outcome (`ok`: everything was sent) to the window. Only
  // the first call of a run has an effect, so the outcome is posted exactly once.
  void finish_worker(bool ok) {
    if (!busy_.exchange(false)) return;
    window_.PostFinished(ok);
  }

 private:
  platform::StatusWindow& window_;
  BusyFlag& busy_;
};

}  // namespace logferry
