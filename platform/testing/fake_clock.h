// A clock that tests set by hand.
#pragma once

#include <atomic>

#include "platform/clock.h"

namespace platform::testing {

// Keeps the time and the UTC offset in two independent atomics, so a test may change either while
// other threads read it. Time stands still between calls to Set and Advance.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t unix_ms = 0, std::int64_t utc_offset_seconds = 0)
      : now_(unix_ms), offset_(utc_offset_seconds) {}

  std::uint64_t UnixMs() override { return now_.load(); }
  // The instant asked about is ignored.
  std::int64_t UtcOffsetSeconds(std::uint64_t) override { return offset_.load(); }

  void Set(std::uint64_t unix_ms) { now_.store(unix_ms); }
  void Advance(std::uint64_t ms) { now_.fetch_add(ms); }
  void SetUtcOffset(std::int64_t seconds) { offset_.store(seconds); }

 private:
  std::atomic<std::uint64_t> now_;
  std::atomic<std::int64_t> offset_;
};

}  // namespace platform::testing
