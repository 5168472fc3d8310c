// The fixture of Logferry's end-to-end tests: Logferry copied into a temporary program folder and
// run by the test's runner (runner.h) against devserver, which stores what it accepts.
//
// Linux runs the Linux build, whose status texts are its standard output's lines. Wine runs
// Logferry.exe of the windows-x86_64 build with its window on the prefix's virtual display; the
// Wine test helper watches the window, records each status text and, where a test says so, asks
// the window to close as a user clicking its close box would. Without the windows-x86_64 build
// (TV_WINDOWS_BUILD_DIR, default build/windows-x86_64 of this source tree) the Wine tests skip.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logferry/collect/collect.h"
#include "logferry/package/package.h"
#include "logferry/stage/pending_manifest.h"
#include "logferry/testing/report_members.h"
#include "platform/file_system.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/end_to_end_test.h"
#include "tests/e2e/runner.h"
#include "tests/e2e/spawn.h"
#include "tests/e2e/upload_support.h"
#include "tests/e2e/wine_prefix.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The product's texts.
inline constexpr std::string_view kComplete = "ログ送信が完了しました。";
inline constexpr std::string_view kIncomplete =
    "ログ送信が完了していません。次回起動時に再送します。";
inline constexpr std::string_view kError =
    "ログ送信中にエラーが発生しました。次回起動時に再送します。";
inline constexpr std::string_view kUnreadable =
    "送信待ちファイルの管理情報を読めません。送信を停止しました。";
inline std::string Collecting(std::size_t count) {
  return "ログを収集しています。対象 " + std::to_string(count) + " 件";
}
inline std::string Sending(std::string_view name) {
  return "ログを送信しています: " + std::string(name);
}
inline std::string Failed(std::uint32_t http, std::uint32_t windows) {
  return "送信に失敗しました。HTTP=" + std::to_string(http) +
         " Windows=" + std::to_string(windows) + "。次回起動時に再送します。";
}
inline std::string Oversize(std::size_t count) {
  return "送信できたログは完了しました。容量超過のログ " + std::to_string(count) +
         " 件は残っています。";
}
inline constexpr std::uint64_t kMiB = 1024 * 1024;

// A path of this machine from UTF-16 text.
inline fs::path Utf16Path(std::u16string_view text) {
  return platform::PathFromUtf16(text).value();
}

// What the Wine test helper records when the window refused to close.
inline constexpr std::string_view kCloseRefused = "close refused";

struct ProgramRun {
  std::optional<int> exit_code;
  // The status texts in the order shown, one per line: standard output on Linux, the window's
  // texts under Wine (with kCloseRefused where the window refused to close).
  std::vector<std::string> lines;
  std::string err;
};

class LogferryEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!runner().Available(&why)) GTEST_SKIP() << why;
    logferry_binary_ =
        OnWine() ? WindowsBuildDir() / "logferry" / "Logferry.exe" : fs::path(LOGFERRY_BINARY);
    if (!fs::is_regular_file(logferry_binary_)) {
      GTEST_SKIP() << "no windows-x86_64 build (set TV_WINDOWS_BUILD_DIR)";
    }
    PrepareRunnerAndFolder("logferry");
    if (HasFatalFailure()) return;
    NewProgramFolder(root_ / "program");
  }

  // `folder` made anew as a program folder (program_ becomes it): Logferry and an empty TRL.
  void NewProgramFolder(const fs::path& folder) {
    program_ = folder;
    trl_ = program_ / "TRL";
    queue_ = program_ / "TEMP" / "LogUpload";
    fs::create_directories(trl_);
    logferry_ = program_ / (OnWine() ? "Logferry.exe" : "Logferry");
    fs::copy_file(logferry_binary_, logferry_);
  }

  // A new devserver (the one before stopped) with the server certificate of the runner's CA,
  // storing into a new folder uploads_ and logging into server_log_; the settings beside
  // Logferry name it (TrustCa("ca.pem")).
  void StartServer(const std::vector<std::string>& options = {}) {
    StopServer();
    uploads_ = root_ / ("uploads" + std::to_string(++servers_started_));
    const fs::path ca = runner().Ca();
    // clang-format off
    std::vector<std::string> arguments = {"--cert", (ca / "server.pem").string(),
                                          "--key", (ca / "server.key").string(),
                                          "--upload-dir", uploads_.string()};
    // clang-format on
    arguments.insert(arguments.end(), options.begin(), options.end());
    server_log_ = root_ / ("server" + std::to_string(servers_started_) + ".log");
    port_ = StartDevserver(arguments, root_ / "server.out", server_log_, &server_);
    ASSERT_NE(port_, 0) << "devserver did not start";
    TrustCa("ca.pem");
  }

  // Settings beside Logferry for the server on port_ (EndToEndTest::ServerSettings).
  void TrustCa(std::string_view ca_file) {
    platform::testing::WriteFile(program_ / "Logferry.settings", ServerSettings(ca_file));
  }

  // Linux: starts Logferry, its output in logferry.out and logferry.err; Finish waits for it.
  pid_t StartLogferry(const SpawnOptions& options = {}) {
    return runner().Start({logferry_.string()}, root_ / "logferry.out", root_ / "logferry.err",
                          options);
  }

  ProgramRun Finish(pid_t pid) {
    ProgramRun run;
    // A guard against a hang, not a speed check: in CI's sanitized build a run with 70 MiB of
    // logs takes minutes on a busy machine, and ctest stops these tests at 600 s.
    if (pid > 0) run.exit_code = WaitFor(pid, 500s);
    std::istringstream out(platform::testing::ReadFile(root_ / "logferry.out"));
    for (std::string line; std::getline(out, line);) run.lines.push_back(line);
    run.err = platform::testing::ReadFile(root_ / "logferry.err");
    return run;
  }

  // Runs Logferry once. Under Wine the helper watches its window until it is gone and, with
  // `close_window`, asks it to close every 300 ms; Linux has no window.
  ProgramRun RunLogferry(bool close_window = false) {
    if (OnLinux()) return Finish(StartLogferry());
    const fs::path record = root_ / "window.txt";
    fs::remove(record);
    const pid_t watcher =
        runner().Start({WineTestHelper().string(), "watch-window", "TorvaneLegacyLogUpload",
                        WinePath(record), close_window ? "close" : "wait"},
                       root_ / "watcher.out", root_ / "watcher.err");
    const pid_t logferry = StartLogferry();
    ProgramRun run;
    run.exit_code = WaitFor(logferry, 180s);
    EXPECT_EQ(WaitFor(watcher, 180s), std::optional<int>(0)) << "the window never went";
    std::istringstream lines(platform::testing::ReadFile(record));
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    run.err = platform::testing::ReadFile(root_ / "logferry.err");
    return run;
  }

  void PutLog(const fs::path& relative, std::string_view content) {
    fs::create_directories((trl_ / relative).parent_path());
    platform::testing::WriteFile(trl_ / relative, content);
  }

  // A package as an earlier run left it in the queue: the given logs of TRL (relative paths)
  // packed under "<time stamp>_<guid>.tvlog" with its pending manifest, or without one.
  fs::path PutLeftover(std::string_view time_stamp, std::string_view guid,
                       const std::vector<fs::path>& logs, std::u16string_view legacy_id,
                       bool with_manifest = true) {
    fs::create_directories(queue_);
    const fs::path package =
        queue_ / (std::string(time_stamp) + "_" + std::string(guid) + ".tvlog");
    platform::testing::FakeClock clock(1700000000000);
    logferry::PackageServices services{platform::SystemFileSystem(), platform::SystemHashProvider(),
                                       platform::SystemCompression(), clock};
    std::vector<logferry::PackageInput> inputs;
    logferry::LogBatch batch;
    for (const fs::path& relative : logs) {
      platform::FileInfo info;
      EXPECT_TRUE(platform::SystemFileSystem().GetFileInfo(trl_ / relative, &info, nullptr));
      const std::u16string text = platform::PathToUtf16(relative).value();  // '/' on POSIX
      batch.push_back({text, info.size, static_cast<std::int64_t>(info.last_write_time), {}});
      inputs.push_back({trl_ / relative, u"Common/TRL/" + text, logferry::kSourceProductLog});
    }
    platform::testing::WriteFile(root_ / "report.json", "{}");
    inputs.push_back({root_ / "report.json", u"System/system_info.json", logferry::kSourceReport});
    logferry::PackageInfo info;
    EXPECT_TRUE(logferry::write_package(services, package, inputs, &info));
    if (with_manifest) {
      EXPECT_TRUE(logferry::write_pending_manifest(
          platform::SystemFileSystem(), fs::path(package) += ".manifest", legacy_id, batch));
    }
    return package;
  }

  // What the server started last accepted.
  std::vector<Upload> Uploads() const { return ReadUploads(uploads_); }

  // The requests the server received, "N METHOD PATH" per line.
  std::vector<std::string> ServerRequests() const {
    std::vector<std::string> requests;
    std::istringstream lines(platform::testing::ReadFile(server_log_));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
        requests.push_back(line);
      }
    }
    return requests;
  }

  std::vector<std::string> QueueNames() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(queue_, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> files;
    if (!fs::exists(trl_)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(trl_)) {
      if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), trl_));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // The package file name a "sending" line names.
  static std::string SentName(const std::string& line) {
    const std::string prefix = Sending("");
    return line.starts_with(prefix) ? line.substr(prefix.size()) : "<not a sending line>";
  }

  // Checks what every package of a run carries besides its logs: the three reports, each one
  // line of JSON with its members in order, and headers that match the package name.
  static void ExpectReportsAndHeaders(const Upload& upload, const std::string& name) {
    EXPECT_TRUE(upload.verified);
    EXPECT_EQ(name, upload.created + "_" + upload.guid + ".tvlog");
    const auto paths = upload.Paths();
    ASSERT_GE(paths.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(paths.end() - 3, paths.end()),
              (std::vector<std::string>{"System/system_info.json", "System/network_info.json",
                                        "System/network_history.json"}));
    const std::pair<const char*, const std::vector<std::string>*> reports[] = {
        {"System/system_info.json", &logferry::test::kSystemInfoMembers},
        {"System/network_info.json", &logferry::test::kNetworkInfoMembers},
        {"System/network_history.json", &logferry::test::kNetworkHistoryMembers}};
    for (const auto& [path, members] : reports) {
      SCOPED_TRACE(path);
      const std::string text = upload.Bytes(path);
      ASSERT_TRUE(text.ends_with("}\n")) << text;
      EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
      EXPECT_EQ(logferry::test::MemberNames(nlohmann::ordered_json::parse(text)), *members);
    }
  }

  fs::path logferry_binary_;  // the build's Logferry that each program folder gets a copy of
  fs::path program_;
  fs::path logferry_;  // Logferry in program_
  fs::path trl_;
  fs::path queue_;
  fs::path uploads_;
  fs::path server_log_;
  int servers_started_ = 0;
};

}  // namespace e2e
