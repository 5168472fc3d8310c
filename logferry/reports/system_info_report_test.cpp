#include "logferry/reports/system_info_report.h"

#include <gtest/gtest.h>

#include <functional>

#include "logferry/reports/report_test_support.h"

namespace logferry {
namespace {

using test::FakeSecurityCenter;
using test::MemberNames;
using test::ReadFile;
using test::Replaced;

// Kept apart from the full text so that a case can replace the antivirus members as one unit. It
// must stay above kExpected, which is built from it: globals in one source file are initialised
// from top to bottom.
const std::string kAntivirus =
    R"("antivirus_products":[{"name":"Windows Defender","state":0},{"name":"Norton","state":1}],)"
    R"("antivirus_error":0)";

// Must match the report byte for byte, including the final newline. Values not set by
// AddDevicesAndProducts come from the defaults of the fakes, so a changed default has to be
// changed here too.
const std::string kExpected =
    R"({"schema_version":3,"collected_unix_ms":1717000000123,"app_version":"Logferry-Migration",)"
    R"("windows_product_name":"Windows 10 Pro","windows_edition":"Professional",)"
    R"("windows_display_version":"22H2","windows_build":"19045","windows_ubr":4291,)"
    R"("os_architecture":9,"process_architecture":"x86","logical_processors":8,)"
    R"("memory_query_error":0,"physical_memory_bytes":17179869184,)"
    R"("available_memory_bytes":8589934592,"disk_query_error":0,)"
    R"("system_drive_bytes":512110190592,"system_drive_free_bytes":123456789012,)"
    R"("locale":"ja-JP","timezone_key":"Tokyo Standard Time","timezone_bias_minutes":-540,)"
    R"("uptime_ms":86400000,"monitor_count":2,"screen_width":1920,"screen_height":1080,)"
    R"("display_adapters":[{"name":"Intel(R) UHD Graphics 620"},)"
    R"({"name":"NVIDIA \"GeForce\" \\ GTX?"}],)" +
    kAntivirus + "}\n";

// Three display devices (the second not attached) and two antivirus products.
void AddDevicesAndProducts(test::FakeReportServices& f) {
  // The skipped device sits between two written ones, which checks that the list closes up around
  // it. The last name holds quotes, a backslash and a control character: the first two come out
  // escaped and U+0001 comes out as a question mark.
  f.machine.displays = {
      {u"Intel(R) UHD Graphics 620", 0x1 | 0x4},  // attached, primary
      {u"Mirror Driver", 0x8},                      // not attached: left out
      {u"NVIDIA \"GeForce\" \\ GTX\u0001", 0x1},
  };
  f.security_center.products = {{.name = u"Windows Defender", .state = 0},
                                {.name = u"Norton", .state = 1}};
}

// GoogleTest builds a new fixture for each test, so changes made to the fakes in one test do not
// reach another.
class SystemInfoReportTest : public ::testing::Test {
 protected:
  SystemInfoReportTest() { AddDevicesAndProducts(fakes); }

  // Takes the fakes as a parameter so the table test can pass a new set per case while sharing the
  // folder. The old file is removed first; otherwise a run that wrote nothing could be judged by
  // the previous case's report.
  std::string Write(test::FakeReportServices& f) {
    const std::filesystem::path path = dir / "system_info.json";
    std::filesystem::remove(path);
    EXPECT_TRUE(write_system_info_report(f.services, path));
    return ReadFile(path);
  }

  test::TempFolder dir;
  test::FakeReportServices fakes;
};

TEST_F(SystemInfoReportTest, WritesEveryMemberInOrderAsOneLine) {
  const std::string text = Write(fakes);
  EXPECT_EQ(text, kExpected);

  const auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(MemberNames(json), test::kSystemInfoMembers);
  EXPECT_TRUE(json["windows_build"].is_string());
  EXPECT_EQ(json["display_adapters"][1]["name"], "NVIDIA \"GeForce\" \\ GTX?");
  for (const std::size_t size : fakes.registry.buffer_sizes) EXPECT_EQ(size, 1024u);
  EXPECT_EQ(fakes.registry.buffer_sizes.size(), 4u);
  EXPECT_EQ(fakes.security_center.provider_asked, platform::kSecurityProviderAntivirus);
}

TEST_F(SystemInfoReportTest, AFailedQueryGivesItsZeroOrErrorMembersAndChangesNothingElse) {
  struct Case {
    const char* name;
    std::function<void(test::FakeReportServices&)> arrange;
    std::vector<std::pair<std::string, std::string>> edits;  // on the expected text
    int uninitialize_calls = 1;
  };
  const std::string long_name(511, 'W');  // 1022 bytes and the terminator: fits 1024
  const Case cases[] = {
      {"no DisplayVersion",
       [](auto& f) { f.registry.strings.erase(u"DisplayVersion"); },
       {{R"("windows_display_version":"22H2")", R"("windows_display_version":"")"}}},
      {"ProductName of 511 characters fits the buffer",
       [&](auto& f) {
         f.registry.strings[u"ProductName"] = std::u16string(long_name.begin(), long_name.end());
       },
       {{R"("Windows 10 Pro")", "\"" + long_name + "\""}}},
      {"ProductName of 512 characters does not",
       [](auto& f) { f.registry.strings[u"ProductName"] = std::u16string(512, u'W'); },
       {{R"("Windows 10 Pro")", R"("")"}}},
      {"no UBR",
       [](auto& f) { f.registry.ubr.reset(); },
       {{R"("windows_ubr":4291)", R"("windows_ubr":0)"}}},
      {"memory query fails",
       [](auto& f) { f.machine.memory_error = platform::kErrorNotEnoughMemory; },
       {{R"("memory_query_error":0,"physical_memory_bytes":17179869184,)"
         R"("available_memory_bytes":8589934592)",
         R"("memory_query_error":8,"physical_memory_bytes":0,"available_memory_bytes":0)"}}},
      {"disk query fails",
       [](auto& f) { f.machine.volume_error = 21; },  // ERROR_NOT_READY
       {{R"("disk_query_error":0,"system_drive_bytes":512110190592,)"
         R"("system_drive_free_bytes":123456789012)",
         R"("disk_query_error":21,"system_drive_bytes":0,"system_drive_free_bytes":0)"}}},
      {"no locale, no zone name, zone west of UTC, unknown architecture",
       [](auto& f) {
         f.machine.locale.clear();
         f.machine.zone = {u"", 300};
         f.machine.native.processor_architecture = platform::kProcessorArchitectureUnknown;
       },
       {{R"("os_architecture":9)", R"("os_architecture":65535)"},
        {R"("locale":"ja-JP","timezone_key":"Tokyo Standard Time","timezone_bias_minutes":-540)",
         R"("locale":"","timezone_key":"","timezone_bias_minutes":300)"}}},
      {"no display metrics",
       [](auto& f) { f.machine.metrics.clear(); },
       {{R"("monitor_count":2,"screen_width":1920,"screen_height":1080)",
         R"("monitor_count":0,"screen_width":0,"screen_height":0)"}}},
      {"no display attached to the desktop",
       [](auto& f) {
         for (auto& display : f.machine.displays) display.state_flags = 0x8;
       },
       {{R"("display_adapters":[{"name":"Intel(R) UHD Graphics 620"},)"
         R"({"name":"NVIDIA \"GeForce\" \\ GTX?"}],)",
         R"("display_adapters":[],)"}}},
      {"the comma follows the written adapters, not the device index",
       [](auto& f) {
         f.machine.displays = {{u"off", 0}, {u"A", 1}, {u"off", 0}, {u"B", 1}, {u"off", 0}};
       },
       {{R"([{"name":"Intel(R) UHD Graphics 620"},{"name":"NVIDIA \"GeForce\" \\ GTX?"}])",
         R"([{"name":"A"},{"name":"B"}])"}}},
      {"no Security Center",
       [](auto& f) { f.security_center.create_result = platform::kComClassNotRegistered; },
       {{kAntivirus, R"("antivirus_products":[],"antivirus_error":2147746132)"}}},
      {"COM initialised in another mode",
       [](auto& f) { f.security_center.initialize_com_result = platform::kComChangedMode; },
       {{kAntivirus, R"("antivirus_products":[],"antivirus_error":2147549446)"}},
       0},
      {"COM already initialised on the thread",
       [](auto& f) { f.security_center.initialize_com_result = platform::kComFalse; },
       {}},
      {"list initialisation fails",
       [](auto& f) { f.security_center.list_initialize_result = platform::kComFail; },
       {{kAntivirus, R"("antivirus_products":[],"antivirus_error":2147500037)"}}},
      {"count fails",
       [](auto& f) { f.security_center.count_result = 0x8007000E; },
       {{kAntivirus, R"("antivirus_products":[],"antivirus_error":2147942414)"}}},
      {"no products",
       [](auto& f) { f.security_center.products.clear(); },
       {{kAntivirus, R"("antivirus_products":[],"antivirus_error":0)"}}},
      {"second product cannot be fetched",
       [](auto& f) { f.security_center.products[1].item_result = platform::kComFail; },
       {{kAntivirus, R"("antivirus_products":[{"name":"Windows Defender","state":0}],)"
                     R"("antivirus_error":2147500037)"}}},
      {"second product's name fails",
       [](auto& f) { f.security_center.products[1].name_result = 0x80070005; },
       {{kAntivirus, R"("antivirus_products":[{"name":"Windows Defender","state":0}],)"
                     R"("antivirus_error":2147942405)"}}},
      {"first product's state fails: the loop stops before the second",
       [](auto& f) { f.security_center.products[0].state_result = platform::kComFail; },
       {{kAntivirus, R"("antivirus_products":[],"antivirus_error":2147500037)"}}},
      {"a product without a name, and a negative state",
       [](auto& f) { f.security_center.products[0] = {.name = u"", .state = -2}; },
       {{R"({"name":"Windows Defender","state":0})", R"({"name":"","state":-2})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeReportServices f;
    AddDevicesAndProducts(f);
    c.arrange(f);

    const std::string text = Write(f);
    EXPECT_EQ(text, Replaced(kExpected, c.edits));
    EXPECT_EQ(MemberNames(nlohmann::ordered_json::parse(text)), test::kSystemInfoMembers);
    EXPECT_EQ(f.security_center.uninitialize_calls, c.uninitialize_calls);
    EXPECT_EQ(f.security_center.live_objects, 0);
    if (c.uninitialize_calls > 0) {
      EXPECT_EQ(f.security_center.objects_alive_at_uninitialize, 0);
    }
  }
}

TEST_F(SystemInfoReportTest, FailsOnlyWhenTheFileCannotBeWritten) {
  fakes.faults.refuse_open_of = "system_info.json";
  EXPECT_FALSE(write_system_info_report(fakes.services, dir / "system_info.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "system_info.json"));

  fakes.faults.refuse_open_of.clear();
  fakes.faults.write_fault = test::ReportFileFaults::WriteFault::kFailAfterBytes;
  fakes.faults.fail_after_bytes = 100;
  EXPECT_FALSE(write_system_info_report(fakes.services, dir / "system_info.json"));
}

}  // namespace
}  // namespace logferry
