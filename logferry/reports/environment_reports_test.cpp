#include "logferry/reports/environment_reports.h"

#include <gtest/gtest.h>

#include "logferry/reports/report_test_support.h"

namespace logferry {
namespace {

using test::ReadFile;

constexpr const char* kReportNames[] = {"system_info.json", "network_info.json",
                                        "network_history.json"};

class EnvironmentReportsTest : public ::testing::Test {
 protected:
  test::TempFolder dir;
  test::FakeReportServices fakes;
};

TEST_F(EnvironmentReportsTest, CreatesTheStageFolderAndWritesThreeOneLineJsonFiles) {
  const std::filesystem::path stage = dir / "TEMP" / "LogUpload" / ".stage-x";
  ASSERT_TRUE(write_environment_reports(fakes.services, stage, u"logs.torvane.example"));

  const std::string history = ReadFile(stage / "network_history.json");
  EXPECT_EQ(history,
            "{\"schema_version\":1,\"available\":false,"
            "\"reason\":\"standalone uploader has no SessionManager history\"}\n");
  EXPECT_EQ(history.size(), 100u);
  for (const char* name : kReportNames) {
    SCOPED_TRACE(name);
    const std::string text = ReadFile(stage / name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_TRUE(nlohmann::ordered_json::parse(text).is_object());
  }
  EXPECT_EQ(fakes.network.hosts_looked_up, std::vector<std::u16string>{u"logs.torvane.example"});
  EXPECT_EQ(fakes.faults.directories_made.size(), 3u);

  // A second run finds the folder in place and replaces the files.
  fakes.clock.Set(1717000099999);
  ASSERT_TRUE(write_environment_reports(fakes.services, stage, u"logs.torvane.example"));
  EXPECT_EQ(fakes.faults.directories_made.size(), 3u);
  EXPECT_NE(ReadFile(stage / "system_info.json").find("\"collected_unix_ms\":1717000099999,"),
            std::string::npos);
}

TEST_F(EnvironmentReportsTest, OneReportFailingFailsTheCallButTheOthersAreStillWritten) {
  for (const char* failing : kReportNames) {
    SCOPED_TRACE(failing);
    const std::filesystem::path stage = dir / failing;
    fakes.faults.refuse_open_of = failing;
    EXPECT_FALSE(write_environment_reports(fakes.services, stage, u"logs.torvane.example"));
    for (const char* name : kReportNames) {
      EXPECT_EQ(std::filesystem::exists(stage / name), std::string(name) != failing) << name;
    }
  }
}

TEST_F(EnvironmentReportsTest, AStageFolderThatCannotBeCreatedThrowsTheFileSystemError) {
  fakes.faults.make_directory_error = platform::kErrorAccessDenied;
  const std::filesystem::path stage = dir / "TEMP" / ".stage-y";
  try {
    static_cast<void>(write_environment_reports(fakes.services, stage, u"h"));
    ADD_FAILURE() << "no exception";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::error_code(5, report_error_category()));
    EXPECT_EQ(error.path1(), stage);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "TEMP"));
  EXPECT_TRUE(fakes.network.hosts_looked_up.empty());
}

}  // namespace
}  // namespace logferry
