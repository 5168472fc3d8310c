/*
 * Checks the calendar arithmetic with tables of fixed instants and offsets, and the real clock
 * with ranges, since its reading differs on each run. The last test asks the system for its zone
 * offset at chosen instants and feeds one answer back into LocalDateAt, joining the two halves. It
 * is skipped unless the environment names the expected zone.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

TEST(ClockTest, LocalDateAppliesTheOffsetAndFloorsIntoDays) {
  struct Case {
    const char* name;
    std::uint64_t unix_ms;
    std::int64_t offset_seconds;
    CivilDate expected;
  };
  // The two Tokyo instants are one minute apart and straddle local midnight: 23:59:30 on the 15th
  // and 00:00:30 on the 16th. The second instant is then repeated with offset 0, where it is still
  // the 15th.
  const Case cases[] = {
      {"epoch", 0, 0, {1970, 1, 1}},
      {"west of UTC before the epoch's midnight", 0, -3600, {1969, 12, 31}},
      {"Tokyo crosses midnight first", 1797346770000, 9 * 3600, {2026, 12, 15}},
      {"Tokyo half a minute later", 1797346830000, 9 * 3600, {2026, 12, 16}},
      {"same instant in UTC", 1797346830000, 0, {2026, 12, 15}},
      {"leap day", 951782400000, 0, {2000, 2, 29}},
      {"last ms of a year", 1798761599999, 0, {2026, 12, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalDateAt(c.unix_ms, c.offset_seconds), c.expected);
  }
}

TEST(ClockTest, LocalTimeKeepsTheTimeOfDayToTheSecond) {
  struct Case {
    const char* name;
    std::uint64_t unix_ms;
    std::int64_t offset_seconds;
    CivilTime expected;
  };
  const Case cases[] = {
      {"epoch", 0, 0, {{1970, 1, 1}, 0, 0, 0}},
      {"milliseconds are dropped", 1797346770999, 0, {{2026, 12, 15}, 14, 59, 30}},
      {"Tokyo", 1797346770000, 9 * 3600, {{2026, 12, 15}, 23, 59, 30}},
      {"west of UTC before the epoch", 1000, -3600, {{1969, 12, 31}, 23, 0, 1}},
      {"last second of a day", 86'399'000, 0, {{1970, 1, 1}, 23, 59, 59}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalTimeAt(c.unix_ms, c.offset_seconds), c.expected);
  }
}

TEST(ClockTest, FileTimeConversionsUseThe1601Epoch) {
  EXPECT_EQ(UnixMsToFileTime(0), 116444736000000000ULL);
  // 12,345,678 ticks are 1234.5678 ms, and the integer division drops the fraction.
  EXPECT_EQ(FileTimeToUnixMs(116444736000000000ULL + 12'345'678), 1234u);
  EXPECT_EQ(FileTimeToUnixMs(UnixMsToFileTime(1797346770000)), 1797346770000u);
  EXPECT_EQ(FileTimeToUnixMs(1), 0u) << "times before 1970 have no Unix form";
}

TEST(ClockTest, SystemClockReadsTheWallClock) {
  const std::uint64_t now = SystemClock().UnixMs();
  EXPECT_GT(now, 1'700'000'000'000u);  // after 2023
  const std::int64_t offset = SystemClock().UtcOffsetSeconds(now);
  // The offset may have either sign, so its magnitude is compared; 14 hours is the furthest that
  // civil zones lie from UTC.
  EXPECT_LE(offset < 0 ? -offset : offset, 14 * 3600);
}

// The zone is the system's configured one. Runs only when the test run sets the zone
// (TV_EXPECTED_ZONE names it; ctest's platform_clock_zone sets TZ to Europe/Berlin, which both
// the C library and Wine take as the system's zone).
TEST(ClockZoneTest, OffsetFollowsTheSystemZoneAndItsDaylightSavingTime) {
  const char* zone = std::getenv("TV_EXPECTED_ZONE");
  // The null test must come first, because a string_view may not be built from a null pointer.
  if (zone == nullptr || std::string_view(zone) != "Europe/Berlin") {
    GTEST_SKIP() << "the system's zone is not the one this test expects";
  }
  Clock& clock = SystemClock();
  const std::uint64_t winter = 1768478400000;  // 2026-01-15 12:00 UTC
  const std::uint64_t summer = 1784116800000;  // 2026-07-15 12:00 UTC
  // Two instants half a year apart tell a real lookup by instant from one that returns a single
  // offset for both.
  EXPECT_EQ(clock.UtcOffsetSeconds(winter), 3600);
  EXPECT_EQ(clock.UtcOffsetSeconds(summer), 7200);
  // 23:30 UTC on 31 December is already the new year in Berlin.
  const std::uint64_t new_year = 1798759800000;  // 2026-12-31 23:30 UTC
  // The offset is asked for at new_year itself; 3600 seconds move 23:30 to 00:30 on 1 January.
  EXPECT_EQ(LocalDateAt(new_year, clock.UtcOffsetSeconds(new_year)), (CivilDate{2027, 1, 1}));
}

}  // namespace
}  // namespace platform
