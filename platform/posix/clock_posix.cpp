/*
 * Gives the wall-clock time in Unix milliseconds and the local offset from UTC at a given moment,
 * through one shared object built on first use.
 */
#include <time.h>

#include <chrono>

#include "platform/clock.h"

namespace platform {
namespace {

class PosixClock final : public Clock {
 public:
  // POSIX does not require localtime_r to set up the time zone itself, as localtime does.
  PosixClock() { tzset(); }  // reads TZ, else /etc/localtime, once

  std::uint64_t UnixMs() override {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }

  std::int64_t UtcOffsetSeconds(std::uint64_t unix_ms) override {
    const time_t seconds = static_cast<time_t>(unix_ms / 1000);
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) return 0;
    return local.tm_gmtoff;
  }
};

}  // namespace

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}

}  // namespace platform
