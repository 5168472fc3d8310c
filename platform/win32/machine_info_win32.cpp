// Facts about the machine straight from the Windows queries that deliver them. Each call is made
// as the report needs it: the system-information structures are zeroed first and the queries whose
// result the report does not check (locale, time zone) give what Windows left in the buffer.
#include <windows.h>

#include <cwchar>

#include "platform/machine_info.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

// The structure sizes the queries are defined with; a header that declared them otherwise would
// make the calls fail (GlobalMemoryStatusEx, EnumDisplayDevicesW check the size field).
static_assert(sizeof(MEMORYSTATUSEX) == 64);
static_assert(sizeof(DISPLAY_DEVICEW) == 840);
static_assert(LOCALE_NAME_MAX_LENGTH == 85);

// The text of a fixed wide buffer up to its first terminator (all of it when it has none).
template <std::size_t N>
std::u16string TextOf(const wchar_t (&buffer)[N]) {
  return internal::FromWide(std::wstring_view(buffer, wcsnlen(buffer, N)));
}

class Win32MachineInfo final : public MachineInfo {
 public:
  // The native system's processor, also for a 32-bit process under WOW64 (GetSystemInfo would
  // report the emulated x86 there).
  NativeSystemInfo NativeSystem() override {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    NativeSystemInfo result;
    result.processor_architecture = info.wProcessorArchitecture;
    result.logical_processors = info.dwNumberOfProcessors;
    return result;
  }

  bool QueryMemoryStatus(MemoryStatus* status, Error* error) override {
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    if (!GlobalMemoryStatusEx(&memory))
      return internal::FailLastError(error, "GlobalMemoryStatusEx");
    status->total_physical_bytes = memory.ullTotalPhys;
    status->available_physical_bytes = memory.ullAvailPhys;
    return true;
  }

  // "C:\" whatever drive Windows was installed on: the report names that volume. The free bytes
  // are those available to the caller (quotas apply), not the volume's total free bytes, which are
  // not asked for.
  bool QuerySystemVolumeSpace(VolumeSpace* space, Error* error) override {
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(L"C:\\", &available, &total, nullptr)) {
      return internal::FailLastError(error, "GetDiskFreeSpaceExW");
    }
    space->total_bytes = total.QuadPart;
    space->available_bytes = available.QuadPart;
    return true;
  }

  // The result is not checked: a failing call leaves the zeroed buffer, which reads as empty.
  std::u16string UserDefaultLocaleName() override {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    static_cast<void>(GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH));
    return TextOf(name);
  }

  // The result (which of standard or daylight time is in force, or failure) is not checked: the
  // key name and the base bias are the same either way, and a failing call leaves them empty and 0.
  TimeZoneSetting DynamicTimeZone() override {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    static_cast<void>(GetDynamicTimeZoneInformation(&zone));
    TimeZoneSetting setting;
    setting.key_name = TextOf(zone.TimeZoneKeyName);
    setting.bias_minutes = static_cast<std::int32_t>(zone.Bias);
    return setting;
  }

  std::uint64_t TickCountMs() override { return GetTickCount64(); }

  std::int32_t SystemMetric(int index) override { return GetSystemMetrics(index); }

  bool DisplayDeviceAt(std::uint32_t index, DisplayDevice* device) override {
    DISPLAY_DEVICEW display{};
    display.cb = sizeof display;
    if (!EnumDisplayDevicesW(nullptr, index, &display, 0)) return false;
    device->description = TextOf(display.DeviceString);
    device->state_flags = display.StateFlags;
    return true;
  }
};

}  // namespace

MachineInfo& SystemMachineInfo() {
  static Win32MachineInfo machine;
  return machine;
}

}  // namespace platform
