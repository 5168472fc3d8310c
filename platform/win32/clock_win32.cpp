// The wall clock and the local time zone from the system (not from a zone database of the C++
// library): the offset is what the system's configured zone gives for the instant.
#include <windows.h>

#include "platform/clock.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

using internal::FromFiletime;
using internal::ToFiletime;

using SystemTimeCall = void(WINAPI*)(FILETIME*);

// GetSystemTimePreciseAsFileTime (Windows 8 and later, to the microsecond), else
// GetSystemTimeAsFileTime (Windows 7: the same clock, advanced at each timer tick).
SystemTimeCall SystemTimeFunction() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto precise = reinterpret_cast<SystemTimeCall>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime")));
  return precise != nullptr ? precise : &GetSystemTimeAsFileTime;
}

class Win32Clock final : public Clock {
 public:
  std::uint64_t UnixMs() override {
    static const SystemTimeCall system_time = SystemTimeFunction();
    FILETIME now{};
    system_time(&now);
    return FileTimeToUnixMs(FromFiletime(now));
  }

  // The system's local time of the instant (SystemTimeToTzSpecificLocalTime with the current
  // zone, which applies that zone's daylight-saving rule) minus the instant itself.
  std::int64_t UtcOffsetSeconds(std::uint64_t unix_ms) override {
    const FILETIME utc_file = ToFiletime(UnixMsToFileTime(unix_ms));
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    FILETIME local_file{};
    if (!FileTimeToSystemTime(&utc_file, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&local, &local_file)) {
      return 0;  // no zone to be had: UTC
    }
    // Both sides in whole milliseconds: SYSTEMTIME keeps no finer unit.
    const auto utc_ms = static_cast<std::int64_t>(FromFiletime(utc_file) / kFileTimeTicksPerMs);
    const auto local_ms =
        static_cast<std::int64_t>(FromFiletime(local_file) / kFileTimeTicksPerMs);
    return (local_ms - utc_ms) / 1000;
  }
};

}  // namespace

Clock& SystemClock() {
  static Win32Clock clock;
  return clock;
}

}  // namespace platform
