// Wall clock and the system time zone.
#pragma once

#include <cstdint>

namespace platform {

// Windows file time: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
using FileTime = std::uint64_t;

inline constexpr std::uint64_t kFileTimeOfUnixEpoch = 116444736000000000ULL;
inline constexpr std::uint64_t kFileTimeTicksPerMs = 10000;

// Exact for every time at or after 1601; times before 1970 have no Unix-millisecond form and
// convert to 0.
constexpr std::uint64_t FileTimeToUnixMs(FileTime ticks) {
  return ticks < kFileTimeOfUnixEpoch ? 0 : (ticks - kFileTimeOfUnixEpoch) / kFileTimeTicksPerMs;
}
constexpr FileTime UnixMsToFileTime(std::uint64_t unix_ms) {
  return unix_ms * kFileTimeTicksPerMs + kFileTimeOfUnixEpoch;
}

struct CivilDate {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The proleptic Gregorian date of a day count since 1970-01-01.
CivilDate CivilDateFromDays(std::int64_t days_since_epoch);

// The local calendar date at `unix_ms`: UTC plus the zone's offset at that instant, floor-divided
// into days.
CivilDate LocalDateAt(std::uint64_t unix_ms, std::int64_t utc_offset_seconds);

struct CivilTime {
  CivilDate date;
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The local calendar date and time of day at `unix_ms` (UTC plus the zone's offset at that
// instant), to the whole second.
CivilTime LocalTimeAt(std::uint64_t unix_ms, std::int64_t utc_offset_seconds);

// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00:00 UTC from the high-resolution wall clock, truncated.
  virtual std::uint64_t UnixMs() = 0;
  // Offset of the system's configured time zone from UTC at the instant `unix_ms`, in seconds
  // (east positive). A system whose zone cannot be determined reports 0 (UTC).
  virtual std::int64_t UtcOffsetSeconds(std::uint64_t unix_ms) = 0;
};

// The process's real clock (static lifetime).
Clock& SystemClock();

}  // namespace platform
