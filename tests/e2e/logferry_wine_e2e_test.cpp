// Logferry.exe of the windows-x86_64 build under Wine: the scenarios of
// logferry_e2e_scenarios.cpp, and what only its window shows: the texts it shows, that it closes
// itself after full success, and that it refuses to close while the worker runs. The test program
// makes its Wine prefix once for all its tests (scripts/wine-prefix.sh) and removes it after them.
//
// Needs the windows-x86_64 build (TV_WINDOWS_BUILD_DIR, default build/windows-x86_64 of this
// source tree); without it every test skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "tests/e2e/logferry_fixture.h"
#include "tests/e2e/runner.h"
#include "tests/e2e/upload_support.h"

namespace e2e {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

// `tvlog verify` of every package stored in `uploads`.
void ExpectToolVerifies(const fs::path& uploads) {
  for (const Upload& upload : ReadUploads(uploads)) {
    const std::string command = "'" + std::string(TVLOG_BINARY) + "' verify '" +
                                (uploads / (upload.guid + ".tvlog")).string() + "' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << upload.guid;
  }
}

INSTANTIATE_TEST_SUITE_P(, LogferryEndToEnd, ::testing::Values(RunnerKind::kWine), RunnerName);

// No logs: one package of the three reports; on full success the window closes by itself.
TEST_P(LogferryEndToEnd, NoLogsSendTheReportsAndTheWindowClosesItself) {
  StartServer();
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), kComplete);
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].verified);
  EXPECT_EQ(uploads[0].Paths(),
            (std::vector<std::string>{"System/system_info.json", "System/network_info.json",
                                      "System/network_history.json"}));
  ExpectToolVerifies(uploads_);
}

// Logs in TRL and a sub-folder travel byte for byte and are deleted after the upload.
TEST_P(LogferryEndToEnd, LogsInASubFolderAreDeliveredExactlyAndDeleted) {
  WriteFile(program_ / "TRL" / "a.log", "first log\r\n");
  fs::create_directories(program_ / "TRL" / "Main");
  const std::string big(300000, 'x');
  WriteFile(program_ / "TRL" / "Main" / "main_20250101.log", big);
  StartServer();
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
  ASSERT_FALSE(run.lines.empty());
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), Collecting(2)), run.lines.end());
  EXPECT_EQ(run.lines.back(), kComplete);
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Bytes("Common/TRL/Main/main_20250101.log"), big);
  EXPECT_EQ(uploads[0].Bytes("Common/TRL/a.log"), "first log\r\n");
  EXPECT_FALSE(fs::exists(program_ / "TRL" / "a.log"));
  EXPECT_FALSE(fs::exists(program_ / "TRL" / "Main" / "main_20250101.log"));
  ExpectToolVerifies(uploads_);
}

// A redirected health probe is followed, and the run completes.
TEST_P(LogferryEndToEnd, ARedirectIsFollowed) {
  WriteFile(program_ / "TRL" / "a.log", "a\n");
  StartServer({"--fault", "path=/lgLogUpload/health,times=1,redirect=302"});
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), kComplete);
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_NE(ReadFile(server_log_).find("2 HEAD /lgLogUpload/health"), std::string::npos);
}

// A refused upload: the window refuses to close while the worker runs, then stays with the
// failure text until the user closes it; the package waits for the next start.
TEST_P(LogferryEndToEnd, ARefusedUploadKeepsTheWindowWithItsText) {
  WriteFile(program_ / "TRL" / "a.log", "kept\n");
  StartServer({"--fault", "path=/lgLogUpload/health,delay=1500", "--fault", "req=2,status=500"});
  const ProgramRun run = RunLogferry(/*close_window=*/true);
  EXPECT_EQ(run.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
  ASSERT_FALSE(run.lines.empty());
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), kCloseRefused), run.lines.end());
  std::vector<std::string> shown;
  for (const std::string& text : run.lines) {
    if (text != kCloseRefused) shown.push_back(text);
  }
  EXPECT_EQ(shown.back(), "ログ送信が完了していません。次回起動時に再送します。");
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(ReadFile(program_ / "TRL" / "a.log"), "kept\n");
  std::size_t queued = 0;
  for (const auto& entry : fs::directory_iterator(program_ / "TEMP" / "LogUpload")) {
    if (entry.path().extension() == ".tvlog") ++queued;
  }
  EXPECT_EQ(queued, 1u);
}

}  // namespace
}  // namespace e2e
