// Contract of the Windows machine queries against the system the tests run on (Windows or Wine):
// values a real machine has, in the units and forms the interface promises.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/machine_info.h"
#include "platform/text.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

TEST(MachineInfoWin32Test, ProcessorIsPlausible) {
  MachineInfo& machine = SystemMachineInfo();
  const NativeSystemInfo native = machine.NativeSystem();
#if defined(_WIN64)
  // A 64-bit program runs on x64, or emulated on ARM64.
  EXPECT_TRUE(native.processor_architecture == kProcessorArchitectureAmd64 ||
              native.processor_architecture == kProcessorArchitectureArm64)
      << native.processor_architecture;
#else
  EXPECT_NE(native.processor_architecture, kProcessorArchitectureUnknown);
#endif
  EXPECT_GE(native.logical_processors, 1u);
  EXPECT_LE(native.logical_processors, 64u * 64u);
}

TEST(MachineInfoWin32Test, LocaleAndZoneAreWholeNamesWithoutBufferPadding) {
  MachineInfo& machine = SystemMachineInfo();
  const std::u16string locale = machine.UserDefaultLocaleName();
  ASSERT_FALSE(locale.empty());
  EXPECT_LT(locale.size(), 85u);
  EXPECT_EQ(locale.find(u'\0'), std::u16string::npos);
  EXPECT_TRUE(IsValidLocaleName(internal::Wide(locale).c_str()));

  const TimeZoneSetting zone = machine.DynamicTimeZone();
  ASSERT_FALSE(zone.key_name.empty());
  EXPECT_LT(zone.key_name.size(), 128u);
  EXPECT_EQ(zone.key_name.find(u'\0'), std::u16string::npos);
  // Zones range from UTC-12 to UTC+14: biases from +720 to -840 minutes.
  EXPECT_GE(zone.bias_minutes, -840);
  EXPECT_LE(zone.bias_minutes, 720);
}

// The clock-zone run sets the process's zone to Europe/Berlin. Windows calls it "W. Europe
// Standard Time"; Wine names the first of the zones with the same rules (UTC+1 with the European
// summer time). The bias is the standard time's whatever the season.
TEST(ClockZoneTest, DynamicTimeZoneNamesTheSystemsZoneWithItsStandardBias) {
  const char* expected = std::getenv("TV_EXPECTED_ZONE");
  if (expected == nullptr || std::string_view(expected) != "Europe/Berlin") {
    GTEST_SKIP() << "the system's zone is not the one this test expects";
  }
  const TimeZoneSetting zone = SystemMachineInfo().DynamicTimeZone();
  const std::u16string same_rules[] = {u"W. Europe Standard Time", u"Central Europe Standard Time",
                                       u"Romance Standard Time", u"Central European Standard Time"};
  EXPECT_NE(std::find(std::begin(same_rules), std::end(same_rules), zone.key_name),
            std::end(same_rules))
      << Utf16ToUtf8(zone.key_name).value_or("?");
  EXPECT_EQ(zone.bias_minutes, -60);
}

TEST(MachineInfoWin32Test, TickCountCountsMilliseconds) {
  MachineInfo& machine = SystemMachineInfo();
  const std::uint64_t before = machine.TickCountMs();
  Sleep(200);
  const std::uint64_t after = machine.TickCountMs();
  EXPECT_GT(before, 0u);
  // The tick has a resolution of 10 to 16 ms; a wrong unit would be off by a factor of 1000.
  EXPECT_GE(after - before, 150u);
  EXPECT_LT(after - before, 10000u);
}

TEST(MachineInfoWin32Test, DisplayMetricsAndDevicesDescribeTheDesktop) {
  MachineInfo& machine = SystemMachineInfo();
  struct Case {
    int index;
    std::int32_t at_least;
    std::int32_t at_most;
  };
  const Case cases[] = {
      {kMetricMonitorCount, 1, 64},
      {kMetricScreenWidth, 320, 65535},
      {kMetricScreenHeight, 200, 65535},
      {-1, 0, 0},      // no such metric: what GetSystemMetrics gives on failure
      {100000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const std::int32_t value = machine.SystemMetric(c.index);
    EXPECT_GE(value, c.at_least);
    EXPECT_LE(value, c.at_most);
  }

  // Enumeration ends with false and lists at least one device on the desktop, with its text.
  std::uint32_t attached = 0;
  std::uint32_t index = 0;
  for (DisplayDevice device; index < 64 && machine.DisplayDeviceAt(index, &device); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(device.description.find(u'\0'), std::u16string::npos);
    if ((device.state_flags & kDisplayDeviceAttachedToDesktop) != 0) {
      ++attached;
      EXPECT_FALSE(device.description.empty());
    }
  }
  EXPECT_LT(index, 64u);
  EXPECT_GE(attached, 1u);
  DisplayDevice past_end;
  EXPECT_FALSE(machine.DisplayDeviceAt(index, &past_end));
  EXPECT_FALSE(machine.DisplayDeviceAt(0xFFFFFFFFu, &past_end));
}

}  // namespace
}  // namespace platform
