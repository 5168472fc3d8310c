// Runs the Windows Logferry.exe (x86_64 build) under Wine, with its window on the prefix's
// virtual display, copied into a temporary program folder, against devserver on Linux over
// loopback. The Wine test helper watches the window: it records each status text and, where a
// case says so, asks the window to close as a user clicking its close box would.
//
// Needs the windows-x86_64 build (TV_WINDOWS_BUILD_DIR, default build/windows-x86_64 of this
// source tree); without it every test skips.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/spawn.h"
#include "tests/e2e/upload_support.h"
#include "tests/e2e/wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

constexpr std::string_view kComplete = "ログ送信が完了しました。";
constexpr std::string_view kCloseRefused = "close refused";

std::string Collecting(int count) {
  return "ログを収集しています。対象 " + std::to_string(count) + " 件";
}

fs::path LogferryExe() { return e2e::WindowsBuildDir() / "logferry" / "Logferry.exe"; }

struct WindowRun {
  std::optional<int> exit_code;
  std::vector<std::string> texts;  // the status line's texts in order, and "close refused"
};

class LogferryUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (fs::is_regular_file(LogferryExe()) && fs::is_regular_file(e2e::WineTestHelper())) {
      prefix_ = new e2e::WinePrefix("logferry-wine");
    }
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }

  void SetUp() override {
    if (prefix_ == nullptr) GTEST_SKIP() << "no windows-x86_64 build (set TV_WINDOWS_BUILD_DIR)";
    ASSERT_TRUE(prefix_->ready()) << prefix_->log();
    root_ = e2e::MakeTempFolder(prefix_->folder(), "case");
    ASSERT_FALSE(root_.empty());
    program_ = root_ / "program";
    fs::create_directories(program_ / "TRL");
    fs::copy_file(LogferryExe(), program_ / "Logferry.exe");
  }

  void TearDown() override {
    if (!e2e::StopDevserver(&server_)) ADD_FAILURE() << "devserver did not stop";
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // devserver with the server certificate of the CA the prefix's root store trusts; the settings
  // file names it (no extra CA: Windows trusts what the machine trusts).
  void StartServer(const std::vector<std::string>& options = {}) {
    const fs::path ca = prefix_->cas() / "trusted";
    std::vector<std::string> arguments = {"--cert", (ca / "server.pem").string(),
                                          "--key", (ca / "server.key").string(),
                                          "--upload-dir", (root_ / "uploads").string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const int port = e2e::StartDevserver(arguments, root_ / "server.out", root_ / "server.log",
                                         &server_);
    ASSERT_NE(port, 0) << "devserver did not start";
    WriteFile(program_ / "Logferry.settings",
              "server_host = 127.0.0.1\nserver_port = " + std::to_string(port) + "\n");
  }

  // Runs Logferry.exe with the helper watching its window; `close` asks the window to close every
  // 300 ms until it is gone.
  WindowRun Run(bool close) {
    const fs::path record = root_ / "window.txt";
    fs::remove(record);
    const pid_t watcher = e2e::StartWine({e2e::WineTestHelper().string(), "watch-window",
                                          "TorvaneLegacyLogUpload", e2e::WinePath(record),
                                          close ? "close" : "wait"},
                                         root_ / "watcher.out", root_ / "watcher.err");
    const pid_t logferry = e2e::StartWine({(program_ / "Logferry.exe").string()},
                                          root_ / "logferry.out", root_ / "logferry.err");
    WindowRun run;
    run.exit_code = e2e::WaitFor(logferry, 180s);
    EXPECT_EQ(e2e::WaitFor(watcher, 180s), std::optional<int>(0)) << "the window never went";
    std::istringstream lines(ReadFile(record));
    for (std::string line; std::getline(lines, line);) run.texts.push_back(line);
    return run;
  }

  std::vector<e2e::Upload> Uploads() const { return e2e::ReadUploads(root_ / "uploads"); }

  // `tvlog verify` of every package the server stored.
  void ExpectToolVerifies() const {
    for (const e2e::Upload& upload : Uploads()) {
      const std::string command = "'" + std::string(TVLOG_BINARY) + "' verify '" +
                                  (root_ / "uploads" / (upload.guid + ".tvlog")).string() +
                                  "' > /dev/null";
      EXPECT_EQ(std::system(command.c_str()), 0) << upload.guid;
    }
  }

  static e2e::WinePrefix* prefix_;
  fs::path root_;
  fs::path program_;
  pid_t server_ = -1;
};

e2e::WinePrefix* LogferryUnderWine::prefix_ = nullptr;

// No logs: one package of the three reports; on full success the window closes by itself.
TEST_F(LogferryUnderWine, NoLogsSendTheReportsAndTheWindowClosesItself) {
  StartServer();
  const WindowRun run = Run(/*close=*/false);
  EXPECT_EQ(run.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
  ASSERT_FALSE(run.texts.empty());
  EXPECT_EQ(run.texts.back(), kComplete);
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].verified);
  EXPECT_EQ(uploads[0].Paths(),
            (std::vector<std::string>{"System/system_info.json", "System/network_info.json",
                                      "System/network_history.json"}));
  ExpectToolVerifies();
}

// Logs in TRL and a sub-folder travel byte for byte and are deleted after the upload.
TEST_F(LogferryUnderWine, LogsInASubFolderAreDeliveredExactlyAndDeleted) {
  WriteFile(program_ / "TRL" / "a.log", "first log\r\n");
  fs::create_directories(program_ / "TRL" / "Main");
  const std::string big(300000, 'x');
  WriteFile(program_ / "TRL" / "Main" / "main_20250101.log", big);
  StartServer();
  const WindowRun run = Run(/*close=*/false);
  EXPECT_EQ(run.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
  ASSERT_FALSE(run.texts.empty());
  EXPECT_NE(std::find(run.texts.begin(), run.texts.end(), Collecting(2)), run.texts.end());
  EXPECT_EQ(run.texts.back(), kComplete);
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Bytes("Common/TRL/Main/main_20250101.log"), big);
  EXPECT_EQ(uploads[0].Bytes("Common/TRL/a.log"), "first log\r\n");
  EXPECT_FALSE(fs::exists(program_ / "TRL" / "a.log"));
  EXPECT_FALSE(fs::exists(program_ / "TRL" / "Main" / "main_20250101.log"));
  ExpectToolVerifies();
}

// A redirected health probe is followed, and the run completes.
TEST_F(LogferryUnderWine, ARedirectIsFollowed) {
  WriteFile(program_ / "TRL" / "a.log", "a\n");
  StartServer({"--fault", "path=/lgLogUpload/health,times=1,redirect=302"});
  const WindowRun run = Run(/*close=*/false);
  EXPECT_EQ(run.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
  ASSERT_FALSE(run.texts.empty());
  EXPECT_EQ(run.texts.back(), kComplete);
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_NE(ReadFile(root_ / "server.log").find("2 HEAD /lgLogUpload/health"), std::string::npos);
}

// A refused upload: the window refuses to close while the worker runs, then stays with the
// failure text until the user closes it; the package waits for the next start.
TEST_F(LogferryUnderWine, ARefusedUploadKeepsTheWindowWithItsText) {
  WriteFile(program_ / "TRL" / "a.log", "kept\n");
  StartServer({"--fault", "path=/lgLogUpload/health,delay=1500", "--fault", "req=2,status=500"});
  const WindowRun run = Run(/*close=*/true);
  EXPECT_EQ(run.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
  ASSERT_FALSE(run.texts.empty());
  EXPECT_NE(std::find(run.texts.begin(), run.texts.end(), kCloseRefused), run.texts.end());
  std::vector<std::string> shown;
  for (const std::string& text : run.texts) {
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

// Rows of the Linux fault matrix under Wine. Whatever the server or the network does, the log
// stays in TRL or reaches the server, a package that waits has its manifest, and a rerun against
// a healthy server delivers the log and leaves TRL and the queue empty.
TEST_F(LogferryUnderWine, FaultMatrixLosesNoLogAndARerunCompletes) {
  const auto upload = [](std::string fault) {
    return std::vector<std::string>{"--fault", "req=2," + fault};
  };
  const auto serve = [](std::string certificate) {
    return std::vector<std::string>{"--cert", (prefix_->cas() / "trusted" / certificate).string()};
  };
  const fs::path queue = program_ / "TEMP" / "LogUpload";
  const auto queue_names = [&queue]() {
    std::vector<std::string> names;
    if (!fs::exists(queue)) return names;
    for (const auto& entry : fs::directory_iterator(queue)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  struct Row {
    const char* name;
    std::vector<std::string> server;
    bool sent;  // the first run delivers the log
  };
  const std::vector<Row> rows = {
      {"4xx", upload("status=404"), false},
      {"5xx", upload("status=503"), false},
      {"reset before the body is read", upload("reset"), false},
      {"truncated answer", upload("truncate=2"), true},
      {"answer without Content-Length", upload("no-length"), true},
      {"wrong host name", serve("wrong-host.pem"), false},
      {"expired certificate", serve("expired.pem"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_ / "uploads");
    WriteFile(program_ / "TRL" / "a.log", std::string("log of ") + row.name + "\n");
    StartServer(row.server);
    const WindowRun first = Run(/*close=*/true);
    EXPECT_EQ(first.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
    ASSERT_TRUE(e2e::StopDevserver(&server_));
    if (!row.sent) {
      EXPECT_TRUE(Uploads().empty());
      EXPECT_EQ(ReadFile(program_ / "TRL" / "a.log"), std::string("log of ") + row.name + "\n");
      for (const std::string& name : queue_names()) {
        EXPECT_TRUE(name.ends_with(".tvlog") || name.ends_with(".tvlog.manifest")) << name;
        if (name.ends_with(".tvlog")) {
          EXPECT_TRUE(fs::exists(queue / (name + ".manifest")));
        }
      }
      StartServer();
      const WindowRun again = Run(/*close=*/false);
      EXPECT_EQ(again.exit_code, std::optional<int>(0)) << ReadFile(root_ / "logferry.err");
      ASSERT_FALSE(again.texts.empty());
      EXPECT_EQ(again.texts.back(), kComplete);
      ASSERT_TRUE(e2e::StopDevserver(&server_));
    }
    bool delivered = false;
    for (const e2e::Upload& sent : Uploads()) {
      EXPECT_TRUE(sent.verified);
      delivered |= sent.Bytes("Common/TRL/a.log") == std::string("log of ") + row.name + "\n";
    }
    EXPECT_TRUE(delivered);
    EXPECT_FALSE(fs::exists(program_ / "TRL" / "a.log"));
    EXPECT_TRUE(queue_names().empty()) << ::testing::PrintToString(queue_names());
  }
}

}  // namespace
