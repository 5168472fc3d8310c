/*
 * Shifts an instant by the zone's offset and splits it into calendar fields as if it were UTC.
 * LocalDateAt takes its date from LocalTimeAt, so both round days alike.
 */
#include "platform/clock.h"

#include <chrono>

namespace platform {

CivilDate CivilDateFromDays(std::int64_t days_since_epoch) {
  const std::chrono::sys_days day{std::chrono::days{days_since_epoch}};
  const std::chrono::year_month_day ymd{day};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

CivilDate LocalDateAt(std::uint64_t unix_ms, std::int64_t utc_offset_seconds) {
  return LocalTimeAt(unix_ms, utc_offset_seconds).date;
}

CivilTime LocalTimeAt(std::uint64_t unix_ms, std::int64_t utc_offset_seconds) {
  const std::int64_t local_ms = static_cast<std::int64_t>(unix_ms) + utc_offset_seconds * 1000;
  constexpr std::int64_t kMsPerDay = 86'400'000;
  std::int64_t days = local_ms / kMsPerDay;
  std::int64_t ms_of_day = local_ms % kMsPerDay;
  // With 1000 ms and offset -3600, local_ms is -3,599,000: day 0 becomes -1 and 82,801,000 ms
  // remain, 23:00:01 on 1969-12-31.
  if (ms_of_day < 0) {  // floor, for local times before 1970
    --days;
    ms_of_day += kMsPerDay;
  }
  const auto seconds_of_day = static_cast<unsigned>(ms_of_day / 1000);
  return {CivilDateFromDays(days), seconds_of_day / 3600, seconds_of_day / 60 % 60,
          seconds_of_day % 60};
}

}  // namespace platform
