/*
 * Answers questions about the machine from Linux system calls, environment variables and text
 * files under /proc and /etc, and shapes the answers as the Windows-style values that MachineInfo
 * expects. The string conversions in `internal` touch no system state, so they can be tested on
 * their own; the class gathers raw values and passes them through. Memory and volume queries
 * report failure through Error, while the others fall back to a plain value such as one processor,
 * an empty name or zero. The object has no fields, so a query reads the system afresh.
 */
#include <limits.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine_info.h"
#include "platform/posix/error_posix.h"
#include "platform/posix/machine_info_posix.h"
#include "platform/posix/system_files_posix.h"
#include "platform/text.h"

namespace platform {
namespace internal {

std::uint16_t ProcessorArchitectureFromMachine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return kProcessorArchitectureAmd64;
  // Matches i386 to i686. The size test comes first so that the indexing and substr(2) stay in
  // range.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" &&
      machine[1] >= '3' && machine[1] <= '6') {
    return kProcessorArchitectureIntel;
  }
  // Has to come before the "arm" prefix test, which "arm64" would also pass; "armv7l" falls
  // through to that test.
  if (machine == "aarch64" || machine == "arm64") return kProcessorArchitectureArm64;
  if (machine.substr(0, 3) == "arm") return kProcessorArchitectureArm;
  if (machine == "ia64") return kProcessorArchitectureIa64;
  return kProcessorArchitectureUnknown;
}

std::u16string LocaleNameFromPosix(std::string_view posix_locale) {
  // language[_territory][.codeset][@modifier]
  const std::string_view name = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  // The suffix is already cut off here, so "C.UTF-8" is rejected as "C". The size limit matches
  // Windows, where a locale name has at most 85 characters including the terminator.
  if (name.empty() || name == "C" || name == "POSIX" || name.size() >= 85) return {};
  std::u16string tag;
  for (const char c : name) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '_' || c == '-') {
      tag.push_back(u'-');
    } else if (letter_or_digit) {
      tag.push_back(static_cast<char16_t>(c));
    } else {
      return {};
    }
  }
  return tag;
}

std::string TimeZoneNameFromPath(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  // Whatever precedes the last marker is ignored, so relative link targets work as well as
  // absolute paths.
  const std::size_t at = path.rfind(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view name = path.substr(at + kMarker.size());
  // The "posix/" and "right/" trees hold the same zones under the same names.
  for (const std::string_view tree : {"posix/", "right/"}) {
    if (name.substr(0, tree.size()) == tree) name.remove_prefix(tree.size());
  }
  return std::string(name);
}

}  // namespace internal

namespace {

std::optional<std::uint64_t> MemAvailableBytes() {
  const std::optional<std::string> text = internal::ReadSystemFile("/proc/meminfo");
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "MemAvailable:";
  const std::size_t at = text->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  const char* digits = text->c_str() + at + kKey.size();
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure. It skips the padding after the colon and stops before the unit: "2048 kB"
  // gives 2048, returned as 2097152 bytes.
  errno = 0;
  const unsigned long long kib = std::strtoull(digits, &end, 10);
  if (end == digits || errno != 0) return std::nullopt;
  return static_cast<std::uint64_t>(kib) * 1024;
}

// A set TZ decides alone, even when its path yields no name. Otherwise the target of
// /etc/localtime is tried, then the line in /etc/timezone.
std::string TimeZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view value = tz;
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    if (value.empty()) return "UTC";  // glibc's reading of an empty TZ
    if (value.front() == '/') return internal::TimeZoneNameFromPath(value);
    return std::string(value);
  }
  char target[PATH_MAX];
  // readlink writes no terminator, so the view below is built from the returned length. It returns
  // -1 when the file is not a symbolic link, which leads to /etc/timezone.
  const ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
  if (length > 0) {
    const std::string name =
        internal::TimeZoneNameFromPath(std::string_view(target, static_cast<std::size_t>(length)));
    if (!name.empty()) return name;
  }
  return internal::ReadSystemFileLine("/etc/timezone").value_or("");
}

class PosixMachineInfo final : public MachineInfo {
 public:
  NativeSystemInfo NativeSystem() override {
    NativeSystemInfo info;
    struct utsname names {};
    if (uname(&names) == 0) {
      info.processor_architecture = internal::ProcessorArchitectureFromMachine(names.machine);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    info.logical_processors = online > 0 ? static_cast<std::uint32_t>(online) : 1;
    return info;
  }

  bool QueryMemoryStatus(MemoryStatus* status, Error* error) override {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return internal::FailFromErrno(error, "sysinfo", errno);
    // sysinfo counts memory in blocks of mem_unit bytes. The counters are widened before
    // multiplying so that large sizes do not wrap where unsigned long has 32 bits.
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    status->total_physical_bytes = static_cast<std::uint64_t>(info.totalram) * unit;
    status->available_physical_bytes =
        MemAvailableBytes().value_or((static_cast<std::uint64_t>(info.freeram) +
                                      static_cast<std::uint64_t>(info.bufferram)) * unit);
    return true;
  }

  bool QuerySystemVolumeSpace(VolumeSpace* space, Error* error) override {
    struct statvfs volume {};
    if (statvfs("/", &volume) != 0) return internal::FailFromErrno(error, "statvfs", errno);
    // f_blocks and f_bavail are counted in f_frsize units; f_bavail leaves out blocks reserved for
    // privileged users.
    const std::uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
    space->total_bytes = static_cast<std::uint64_t>(volume.f_blocks) * unit;
    space->available_bytes = static_cast<std::uint64_t>(volume.f_bavail) * unit;
    return true;
  }

  std::u16string UserDefaultLocaleName() override {
    for (const char* variable : {"LC_ALL", "LANG"}) {
      // The first non-empty variable decides, even if it converts to nothing: LC_ALL=C gives an
      // empty name whatever LANG holds.
      const char* value = std::getenv(variable);
      if (value != nullptr && value[0] != '\0') return internal::LocaleNameFromPosix(value);
    }
    return {};
  }

  TimeZoneSetting DynamicTimeZone() override {
    TimeZoneSetting setting;
    setting.key_name = internal::Utf16FromSystemText(TimeZoneName());
    // Must run before `timezone` is read, because it loads that variable from the current TZ. For
    // Asia/Tokyo it becomes -32400, giving a bias of -540.
    tzset();
    // `timezone`: seconds west of UTC in standard time, the sign of the Windows bias.
    setting.bias_minutes = static_cast<std::int32_t>(timezone / 60);
    return setting;
  }

  std::uint64_t TickCountMs() override {
    timespec now {};
    // CLOCK_BOOTTIME also counts time spent suspended. 12 s and 345678901 ns give 12345.
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  }

  std::int32_t SystemMetric(int) override { return 0; }

  bool DisplayDeviceAt(std::uint32_t, DisplayDevice*) override { return false; }
};

}  // namespace

MachineInfo& SystemMachineInfo() {
  static PosixMachineInfo machine;
  return machine;
}

}  // namespace platform
