// Contract of the POSIX machine, registry and Security Center queries against the running Linux
// system, and the conversions behind them.
#include <sys/utsname.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/machine_info.h"
#include "platform/posix/machine_info_posix.h"
#include "platform/posix/system_files_posix.h"
#include "platform/registry.h"
#include "platform/security_center.h"

namespace platform {
namespace {

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnvironment {
 public:
  // A null value removes the variable, while "" sets it to an empty string; the tests rely on the
  // difference. The name is kept as a pointer, so it must outlive the object, as a string literal
  // does.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // Copied into a string because the setenv or unsetenv below may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    // Makes the C library's time-zone state follow the restored TZ, so that a zone set by one test
    // does not leak into later ones.
    tzset();
  }

 private:
  const char* name_;
  // Empty when the variable was not set before, which tells the destructor to remove it rather
  // than set it to "".
  std::optional<std::string> old_;
};

TEST(MachineInfoPosixTest, ReportsPlausibleValuesOfThisMachine) {
  MachineInfo& machine = SystemMachineInfo();
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  const NativeSystemInfo native = machine.NativeSystem();
  EXPECT_EQ(native.processor_architecture,
            internal::ProcessorArchitectureFromMachine(names.machine));
  EXPECT_GE(native.logical_processors, 1u);

  const std::uint64_t uptime = machine.TickCountMs();
  EXPECT_GT(uptime, 0u);
  EXPECT_GE(machine.TickCountMs(), uptime);

  // No display source on Linux: no metrics and no devices.
  EXPECT_EQ(machine.SystemMetric(kMetricMonitorCount), 0);
  EXPECT_EQ(machine.SystemMetric(kMetricScreenWidth), 0);
  DisplayDevice device;
  EXPECT_FALSE(machine.DisplayDeviceAt(0, &device));
}

TEST(MachineInfoPosixTest, TimeZoneComesFromTzWithTheStandardBias) {
  // Without the zone files the C library falls back to UTC, and the expected biases of -540 and
  // 300 could not be met.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Tokyo") ||
      !std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) {
    GTEST_SKIP() << "no time-zone data";
  }
  struct Case {
    const char* tz;
    std::u16string key;
    std::int32_t bias;
  };
  // The cases cover a plain zone name, a colon followed by an absolute path that is cut after
  // "zoneinfo/", and an empty TZ read as UTC. New York is 18000 seconds west of UTC, and 18000 /
  // 60 is 300.
  const Case cases[] = {
      {"Asia/Tokyo", u"Asia/Tokyo", -540},
      // The bias is the standard time's, also while daylight saving time is in force.
      {":/usr/share/zoneinfo/America/New_York", u"America/New_York", 300},
      {"", u"UTC", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Lives for one pass of the loop, so the old TZ is back before the next case sets its own.
    ScopedEnvironment tz("TZ", c.tz);
    const TimeZoneSetting zone = SystemMachineInfo().DynamicTimeZone();
    EXPECT_EQ(zone.key_name, c.key);
    EXPECT_EQ(zone.bias_minutes, c.bias);
  }
  ScopedEnvironment no_tz("TZ", nullptr);
  // With TZ unset the name comes from the system's own setup. It is checked only when the link
  // exists, since a machine without one may have no zone name to report.
  if (std::filesystem::is_symlink("/etc/localtime")) {
    EXPECT_FALSE(SystemMachineInfo().DynamicTimeZone().key_name.empty());
  }
}

// The three blocks check the order of lookup: LC_ALL wins over LANG, an empty LC_ALL counts as
// unset, and with neither set the name is empty. The scopes restore both variables between blocks.
TEST(MachineInfoPosixTest, LocaleIsTheEnvironmentsAsATag) {
  {
    ScopedEnvironment all("LC_ALL", "ja_JP.UTF-8");
    ScopedEnvironment lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(SystemMachineInfo().UserDefaultLocaleName(), u"ja-JP");
  }
  {
    ScopedEnvironment all("LC_ALL", "");
    ScopedEnvironment lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(SystemMachineInfo().UserDefaultLocaleName(), u"de-DE");
  }
  {
    ScopedEnvironment all("LC_ALL", nullptr);
    ScopedEnvironment lang("LANG", nullptr);
    EXPECT_EQ(SystemMachineInfo().UserDefaultLocaleName(), u"");
  }
}

TEST(MachineInfoPosixTest, ConversionsOfLinuxNames) {
  EXPECT_EQ(internal::ProcessorArchitectureFromMachine("x86_64"), kProcessorArchitectureAmd64);
  EXPECT_EQ(internal::ProcessorArchitectureFromMachine("i686"), kProcessorArchitectureIntel);
  EXPECT_EQ(internal::ProcessorArchitectureFromMachine("i386"), kProcessorArchitectureIntel);
  EXPECT_EQ(internal::ProcessorArchitectureFromMachine("aarch64"), kProcessorArchitectureArm64);
  EXPECT_EQ(internal::ProcessorArchitectureFromMachine("armv7l"), kProcessorArchitectureArm);
  // Matches none of the known names or the "arm" prefix, so it reaches the final fallback.
  EXPECT_EQ(internal::ProcessorArchitectureFromMachine("riscv64"), kProcessorArchitectureUnknown);

  // Codeset and modifier are cut at the first '.' or '@', so "ja_JP.eucJP@x" keeps just "ja_JP".
  // The ';' in "bad;name" comes before any such cut and empties the whole result instead of being
  // dropped.
  const std::pair<const char*, std::u16string> locales[] = {
      {"ja_JP.UTF-8", u"ja-JP"},  {"en_US", u"en-US"},   {"sr_RS@latin", u"sr-RS"},
      {"C.UTF-8", u""},           {"POSIX", u""},        {"ja_JP.eucJP@x", u"ja-JP"},
      {"bad;name", u""},          {"", u""},
  };
  for (const auto& [posix, tag] : locales) {
    SCOPED_TRACE(posix);
    EXPECT_EQ(internal::LocaleNameFromPosix(posix), tag);
  }
  // Both sides of the length limit: 84 characters pass unchanged and 85 give an empty tag.
  EXPECT_EQ(internal::LocaleNameFromPosix(std::string(84, 'a')), std::u16string(84, u'a'));
  EXPECT_EQ(internal::LocaleNameFromPosix(std::string(85, 'a')), u"");

  EXPECT_EQ(internal::TimeZoneNameFromPath("/usr/share/zoneinfo/Asia/Tokyo"), "Asia/Tokyo");
  // A relative link target into the "posix/" tree: the text up to "zoneinfo/" goes first, then the
  // tree prefix, leaving "Etc/UTC".
  EXPECT_EQ(internal::TimeZoneNameFromPath("../usr/share/zoneinfo/posix/Etc/UTC"), "Etc/UTC");
  EXPECT_EQ(internal::TimeZoneNameFromPath("/etc/custom-zone"), "");
}

TEST(SystemFilesPosixTest, OsReleaseValuesAndSystemTextAreReadLeniently) {
  // Holds double-quoted, single-quoted and bare values, backslash escapes inside quotes, and a
  // repeated ID of which the later one is expected.
  const std::string os_release =
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "PRETTY_NAME=\"Say \\\"hi\\\" \\\\ there\"\n"
      "ID=override\n";
  EXPECT_EQ(internal::OsReleaseValue(os_release, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(internal::OsReleaseValue(os_release, "VERSION_ID"), "12");
  EXPECT_EQ(internal::OsReleaseValue(os_release, "PRETTY_NAME"), "Say \"hi\" \\ there");
  EXPECT_EQ(internal::OsReleaseValue(os_release, "ID"), "override");
  EXPECT_EQ(internal::OsReleaseValue(os_release, "VARIANT_ID"), std::nullopt);
  // VERSION_ID begins with the same letters, so this checks that the whole key is compared and not
  // a prefix.
  EXPECT_EQ(internal::OsReleaseValue(os_release, "VERSION"), std::nullopt);

  EXPECT_EQ(internal::Utf16FromSystemText("caf\xC3\xA9"), u"caf\u00e9");
  // The literal is split because "\xFFb" would be read as one longer hex escape. The invalid byte
  // and the cut-off lead byte become one U+FFFD apiece, and the 'b' between them survives.
  EXPECT_EQ(internal::Utf16FromSystemText("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
  // A complete three-byte character followed by the first two bytes of another; the unfinished
  // pair gives two replacement characters, one per byte.
  EXPECT_EQ(internal::Utf16FromSystemText("\xE6\x97\xA5\xE6\x97"), u"\u65e5\uFFFD\uFFFD");
}

TEST(RegistryPosixTest, TheVersionKeyDescribesTheRunningSystem) {
  Registry& registry = SystemRegistry();
  std::u16string value;
  Error error;
  ASSERT_TRUE(registry.ReadLocalMachineString(kWindowsVersionKey, u"ProductName", 1024, &value,
                                              &error))
      << error.text;
  EXPECT_FALSE(value.empty());

  // Key and value names are compared without regard to case, as the registry does.
  ASSERT_TRUE(registry.ReadLocalMachineString(u"software\\microsoft\\windows nt\\currentversion",
                                              u"currentbuildnumber", 1024, &value, &error));
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  // The build number is the kernel release from uname, widened character by character, which is
  // enough for ASCII text.
  EXPECT_EQ(value, std::u16string(names.release, names.release + std::strlen(names.release)));

  // Too small a buffer, a missing value, another key, a DWORD.
  EXPECT_FALSE(registry.ReadLocalMachineString(kWindowsVersionKey, u"ProductName", 2, &value,
                                               &error));
  EXPECT_EQ(error.code, kErrorMoreData);
  EXPECT_FALSE(registry.ReadLocalMachineString(kWindowsVersionKey, u"InstallDate", 1024, &value,
                                               &error));
  EXPECT_EQ(error.code, kErrorFileNotFound);
  EXPECT_FALSE(registry.ReadLocalMachineString(u"SOFTWARE\\Torvane", u"ProductName", 1024,
                                               &value, &error));
  EXPECT_EQ(error.code, kErrorFileNotFound);
  // A marker value: both failing DWORD reads below must leave it untouched.
  std::uint32_t number = 7;
  EXPECT_FALSE(registry.ReadLocalMachineDword(kWindowsVersionKey, u"UBR", &number, &error));
  EXPECT_EQ(error.code, kErrorFileNotFound);
  // ProductName exists but holds a string, so the error is about its type, unlike the missing UBR
  // above.
  EXPECT_FALSE(registry.ReadLocalMachineDword(kWindowsVersionKey, u"ProductName", &number,
                                              &error));
  EXPECT_EQ(error.code, kErrorUnsupportedType);
  EXPECT_EQ(number, 7u);
}

TEST(SecurityCenterPosixTest, ThereIsNoProductListToCreate) {
  SecurityCenter& center = SystemSecurityCenter();
  // Stops the test on failure, before UninitializeCom, since COM requires that call to balance
  // successful initializations only.
  ASSERT_TRUE(ComSucceeded(center.InitializeCom()));
  std::unique_ptr<SecurityProductList> list;
  // Initialization succeeds, yet creating the list reports an unregistered class and leaves the
  // pointer null, so callers have to handle this result separately from a COM startup failure.
  EXPECT_EQ(center.CreateProductList(&list), kComClassNotRegistered);
  EXPECT_EQ(list, nullptr);
  center.UninitializeCom();
}

}  // namespace
}  // namespace platform
