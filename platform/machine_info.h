// Facts about the machine: processor, memory, system volume, locale, time zone, uptime and
// displays, each as the Windows query that delivers it reports it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform {

// Windows PROCESSOR_ARCHITECTURE codes.
inline constexpr std::uint16_t kProcessorArchitectureIntel = 0;
inline constexpr std::uint16_t kProcessorArchitectureArm = 5;
inline constexpr std::uint16_t kProcessorArchitectureIa64 = 6;
inline constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr std::uint16_t kProcessorArchitectureArm64 = 12;
inline constexpr std::uint16_t kProcessorArchitectureUnknown = 0xFFFF;

// System metric indexes (GetSystemMetrics).
inline constexpr int kMetricScreenWidth = 0;    // SM_CXSCREEN
inline constexpr int kMetricScreenHeight = 1;   // SM_CYSCREEN
inline constexpr int kMetricMonitorCount = 80;  // SM_CMONITORS

// Display device state bit: the device is part of the desktop.
inline constexpr std::uint32_t kDisplayDeviceAttachedToDesktop = 0x1;

// GetNativeSystemInfo: the native system's view, also for a 32-bit process on a 64-bit system.
struct NativeSystemInfo {
  std::uint16_t processor_architecture = kProcessorArchitectureUnknown;
  std::uint32_t logical_processors = 0;
};

// GlobalMemoryStatusEx.
struct MemoryStatus {
  std::uint64_t total_physical_bytes = 0;
  std::uint64_t available_physical_bytes = 0;
};

// GetDiskFreeSpaceExW.
struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // free bytes the calling user may use
};

// GetDynamicTimeZoneInformation.
struct TimeZoneSetting {
  std::u16string key_name;        // e.g. u"Tokyo Standard Time"
  std::int32_t bias_minutes = 0;  // standard-time bias: UTC = local time + bias
};

// One entry of EnumDisplayDevicesW (no device name, flags 0).
struct DisplayDevice {
  std::u16string description;  // DeviceString
  std::uint32_t state_flags = 0;
};

// Thread-safe. Nothing here fails the way a file operation does: the calls that can fail return
// bool with the Windows error code in `error`; the others report what Windows reports on failure
// (an empty text, 0).
//
// POSIX mapping (Linux):
// - NativeSystem: uname's machine name (x86_64 -> 9, i386 to i686 -> 0, aarch64 -> 12, arm* -> 5,
//   ia64 -> 6, anything else 0xFFFF) and the number of online processors.
// - QueryMemoryStatus: sysinfo's total RAM; MemAvailable of /proc/meminfo, or sysinfo's free plus
//   buffer RAM where that line is missing. Fails with errno mapped as in platform/error.h.
// - QuerySystemVolumeSpace: statvfs of "/" (total = blocks, available = blocks free to
//   unprivileged users, each times the fragment size). Fails with errno mapped.
// - UserDefaultLocaleName: LC_ALL, else LANG, from the environment, as a BCP 47 tag
//   ("ja_JP.UTF-8" -> u"ja-JP"); empty for "C", "POSIX", an unset value or one of 85 characters
//   or more (Windows' buffer limit).
// - DynamicTimeZone: the zone's name from TZ (a path is cut to its part below "zoneinfo/"; a rule
//   such as "JST-9" is kept as it is; an empty TZ is "UTC"), else the target of the /etc/localtime
//   link below "zoneinfo/" ("Asia/Tokyo"), else the first line of /etc/timezone; empty when none
//   names a zone. The bias is the standard-time offset of the C library's time-zone setting
//   (tzset, `timezone`), which has the sign of the Windows bias.
// - TickCountMs: CLOCK_BOOTTIME (time since boot, suspended time included, as on Windows).
// - SystemMetric and DisplayDeviceAt: there is no display source; every metric is 0 (what
//   GetSystemMetrics returns on failure) and there is no display device.
class MachineInfo {
 public:
  virtual ~MachineInfo() = default;

  [[nodiscard]] virtual NativeSystemInfo NativeSystem() = 0;
  // Total and available physical memory.
  [[nodiscard]] virtual bool QueryMemoryStatus(MemoryStatus* status, Error* error) = 0;
  // Size and caller-available free space of the system volume (Windows: "C:\").
  [[nodiscard]] virtual bool QuerySystemVolumeSpace(VolumeSpace* space, Error* error) = 0;
  // The user's default locale name (GetUserDefaultLocaleName into an 85-character buffer); empty
  // when unavailable.
  [[nodiscard]] virtual std::u16string UserDefaultLocaleName() = 0;
  // The current dynamic time-zone setting; an empty key name when unavailable.
  [[nodiscard]] virtual TimeZoneSetting DynamicTimeZone() = 0;
  // Milliseconds since the system started (GetTickCount64).
  [[nodiscard]] virtual std::uint64_t TickCountMs() = 0;
  // GetSystemMetrics(index); 0 when unavailable.
  [[nodiscard]] virtual std::int32_t SystemMetric(int index) = 0;
  // The display device at `index` (0, 1, 2, ...); false past the last one, as EnumDisplayDevicesW
  // returns zero.
  [[nodiscard]] virtual bool DisplayDeviceAt(std::uint32_t index, DisplayDevice* device) = 0;
};

// The machine the process runs on (static lifetime).
MachineInfo& SystemMachineInfo();

}  // namespace platform
