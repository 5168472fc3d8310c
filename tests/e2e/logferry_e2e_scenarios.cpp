// What Logferry does on Linux and as Logferry.exe under Wine alike; each test program runs these
// with its runner (INSTANTIATE_TEST_SUITE_P in logferry_e2e_test.cpp and
// logferry_wine_e2e_test.cpp). Where Wine's behaviour or what a runner can observe differs, the
// row or branch says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/logferry_fixture.h"
#include "tests/e2e/silent_listener.h"
#include "tests/e2e/spawn.h"
#include "tests/e2e/test_mount.h"
#include "tests/e2e/upload_support.h"

namespace e2e {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

// The fault matrix: one server, network, disk or machine fault per row, with the run's exit code
// and the line that tells what failed. Whatever the row, no log is lost: each is still in TRL
// unchanged or inside a package the server accepted; a failed package waits in the queue with its
// manifest and blocks nothing; the next run against a healthy server completes and empties TRL
// and the queue. Request 1 of a run is the report's health probe, request 2 the upload. The upload
// time-outs (30 s to send, 30 s to receive) and the probe's (5 s) are passed for real.
//
// Wine runs the rows marked for it in one program folder, each with its own log, closing the
// window as a user would; a rerun follows a row whose first run did not deliver the log.
TEST_P(LogferryEndToEnd, FaultMatrixLosesNoLogAndARerunCompletes) {
  SilentListener silent;
  if (OnLinux()) {
    ASSERT_NE(silent.port(), 0);
  }
  std::vector<std::unique_ptr<TestMount>> mounts;  // a row's mounts, undone after its run
  std::mt19937_64 random(17);
  const auto noise = [&random](std::uint64_t size) {  // bytes no codec makes smaller
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };

  const auto put_row_logs = [this]() {
    PutLog("a.log", "a\n");
    PutLog(Utf16Path(u"sub/ログ.log"), "b\n");
  };

  // The pages of a disk that a staging fills exactly: its three reports and its package, which an
  // incompressible log of the right size makes end in the middle of its last page. Measured with
  // one run of the rows' logs; the pending manifest then finds no page left on such a disk, and
  // one page more takes it.
  constexpr std::uint64_t kPage = 4096;
  const auto pages = [](std::uint64_t bytes) { return (bytes + kPage - 1) / kPage; };
  std::uint64_t stage_pages = 0;
  std::uint64_t filling_log_size = 64 * 1024;
  if (OnLinux()) {
    put_row_logs();
    PutLog("big.log", noise(filling_log_size));
    StartServer();
    ASSERT_EQ(RunLogferry().exit_code, 0);
    const auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const std::uint64_t package = fs::file_size(uploads_ / (uploads[0].guid + ".tvlog"));
    const std::uint64_t padding = (kPage + kPage / 2 - package % kPage) % kPage;
    filling_log_size += padding;
    stage_pages = pages(package + padding);
    for (const char* report :
         {"System/system_info.json", "System/network_info.json", "System/network_history.json"}) {
      stage_pages += pages(uploads[0].Bytes(report).size());
    }
  }
  const auto small_temp = [&, this](std::uint64_t disk_pages) {
    PutLog("big.log", noise(filling_log_size));
    fs::create_directories(program_ / "TEMP");
    mounts.push_back(TestMount::SmallDisk(program_ / "TEMP", disk_pages * kPage));
    return mounts.back()->mounted();
  };

  struct Row {
    std::string name;
    std::vector<std::string> server;  // devserver options: faults, the certificate served
    // The lines of which the run shows one to tell its failure (exit 1); none for a run that
    // completes (exit 0, every log sent).
    std::vector<std::string> failure;
    // After the server started and the logs were put; false when this machine cannot make the
    // fault (the row is skipped).
    std::function<bool()> arrange = nullptr;
    SpawnOptions options = {};
    fs::path folder = "program";  // the program folder below the test's folder
    bool wine = false;            // also run under Wine
  };
  // A row that Wine runs too.
  const auto also_wine = [](Row row) {
    row.wine = true;
    return row;
  };
  const auto put = [](std::string fault) {
    return std::vector<std::string>{"--fault", "req=2," + fault};
  };
  const auto serve = [this](std::string certificate) {
    return std::vector<std::string>{"--cert", (runner().Ca() / certificate).string()};
  };
  const std::string tls_failure = Failed(0, 12175);
  const std::string timed_out = Failed(0, 12002);
  // Wine: the row's own log goes on the first run (the window closed as a user would), or stays
  // and waits whole, with its manifest, for a rerun against a healthy server.
  const auto run_wine_row = [this](const Row& row) {
    const std::string log = "log of " + row.name + "\n";
    WriteFile(trl_ / "a.log", log);
    StartServer(row.server);
    const ProgramRun first = RunLogferry(/*close_window=*/true);
    EXPECT_EQ(first.exit_code, std::optional<int>(0)) << first.err;
    ASSERT_TRUE(StopDevserver(&server_));
    std::vector<fs::path> upload_folders = {uploads_};
    if (!row.failure.empty()) {
      EXPECT_TRUE(Uploads().empty());
      EXPECT_EQ(ReadFile(trl_ / "a.log"), log);
      for (const std::string& name : QueueNames()) {
        EXPECT_TRUE(name.ends_with(".tvlog") || name.ends_with(".tvlog.manifest")) << name;
        if (name.ends_with(".tvlog")) {
          EXPECT_TRUE(fs::exists(queue_ / (name + ".manifest")));
        }
      }
      StartServer();
      const ProgramRun again = RunLogferry();
      EXPECT_EQ(again.exit_code, std::optional<int>(0)) << again.err;
      ASSERT_FALSE(again.lines.empty());
      EXPECT_EQ(again.lines.back(), kComplete);
      ASSERT_TRUE(StopDevserver(&server_));
      upload_folders.push_back(uploads_);
    }
    bool delivered = false;
    for (const fs::path& folder : upload_folders) {
      for (const Upload& sent : ReadUploads(folder)) {
        EXPECT_TRUE(sent.verified);
        delivered |= sent.Bytes("Common/TRL/a.log") == log;
      }
    }
    EXPECT_TRUE(delivered);
    EXPECT_FALSE(fs::exists(trl_ / "a.log"));
    EXPECT_TRUE(QueueNames().empty()) << ::testing::PrintToString(QueueNames());
  };
  // clang-format off
  const std::vector<Row> rows = {
      // The 307 itself, or the connection closed while the body was still going out.
      {"3xx with a target for the upload", put("redirect=307"),
       {Failed(307, 0), Failed(0, 12030)}},
      {"3xx without a target", put("status=302"), {Failed(302, 0)}},
      also_wine({"4xx", put("status=404"), {Failed(404, 0)}}),
      also_wine({"5xx", put("status=503"), {Failed(503, 0)}}),
      // The status decides; the answer's body is not read.
      also_wine({"truncated answer", put("truncate=2"), {}}),
      {"over-long answer", put("extra=100"), {}},
      {"answer with a wrong Content-Length", put("length=1"), {}},
      also_wine({"answer without Content-Length", put("no-length"), {}}),
      {"answer stalls after the upload was stored", put("stall=0"), {}},
      also_wine({"reset before the body is read", put("reset"), {Failed(0, 12030)}}),
      {"reset in the middle of the body", put("reset=1000"), {Failed(0, 12030)}},
      {"accepts and never answers", {}, {timed_out},
       [this, &silent]() { port_ = silent.port(); TrustCa("ca.pem"); return true; }},
      // The report records the time-out; the run goes on.
      {"health probe slower than its time-out", {"--fault", "path=/lgLogUpload/health,delay=7000"},
       {}},
      {"answer slower than the receive time-out", put("delay=33000"), {timed_out}},
      {"server stops reading: slower than the send time-out", put("delay=40000"), {timed_out},
       [this, &noise]() { PutLog("big.log", noise(40 * kMiB)); return true; }},
      {"untrusted CA", {}, {tls_failure},
       [this]() { TrustCa("other-ca.pem"); return true; }},
      also_wine({"wrong host name", serve("wrong-host.pem"), {tls_failure}}),
      also_wine({"expired certificate", serve("expired.pem"), {tls_failure}}),
      {"certificate not yet valid", serve("not-yet-valid.pem"), {tls_failure}},
      // Staging fails: nothing is queued or sent, and the logs stay.
      {"disk full while the package is written", {}, {std::string(kIncomplete)},
       [this, &noise]() { PutLog("big.log", noise(256 * 1024)); return true; },
       SpawnOptions::WithFileSizeLimit(64 * 1024)},
      // Staging fails: the package without its manifest is removed, and the logs stay.
      {"disk full while the pending manifest is written", {}, {std::string(kIncomplete)},
       [&]() { return small_temp(stage_pages); }},
      {"a disk one page larger takes the manifest too", {}, {},
       [&]() { return small_temp(stage_pages + 1); }},
      // Read-only for root too: the upload folder cannot be made.
      {"read-only program folder", {}, {std::string(kError)},
       [this, &mounts]() {
         mounts.push_back(TestMount::ReadOnly(program_));
         return mounts.back()->mounted();
       }},
      {"no TRL folder: the reports alone travel", {}, {},
       [this]() { fs::remove_all(trl_); return true; }},
      {"path with spaces and non-ASCII characters", {}, {}, nullptr, {},
       fs::path("Program Files (x86)") / "Torvane ログ ü"},
  };
  // clang-format on
  for (const Row& row : rows) {
    if (OnWine() && !row.wine) continue;
    SCOPED_TRACE(row.name);
    if (OnWine()) {
      run_wine_row(row);
      continue;
    }
    fs::remove_all(program_);
    NewProgramFolder(root_ / row.folder);
    put_row_logs();
    StartServer(row.server);
    if (row.arrange && !row.arrange()) {
      std::cout << "[ SKIPPED  ] " << row.name << ": this machine cannot make the fault\n";
      mounts.clear();
      continue;
    }
    std::map<fs::path, std::string> logs;
    for (const fs::path& relative : LogFiles()) logs[relative] = ReadFile(trl_ / relative);

    const ProgramRun run = Finish(StartLogferry(row.options));
    if (row.failure.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      ASSERT_FALSE(run.lines.empty());
      EXPECT_EQ(run.lines.back(), kComplete);
      EXPECT_TRUE(LogFiles().empty());
      EXPECT_TRUE(QueueNames().empty()) << ::testing::PrintToString(QueueNames());
    } else {
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [&row](const std::string& line) {
        return std::find(row.failure.begin(), row.failure.end(), line) != row.failure.end();
      })) << ::testing::PrintToString(run.lines);
      ASSERT_FALSE(run.lines.empty());
      EXPECT_TRUE(run.lines.back() == kIncomplete || run.lines.back() == kError)
          << run.lines.back();
      // A package that failed waits whole, with its manifest; nothing else is left.
      for (const std::string& name : QueueNames()) {
        EXPECT_TRUE(name.ends_with(".tvlog") || name.ends_with(".tvlog.manifest")) << name;
        if (name.ends_with(".tvlog")) {
          EXPECT_TRUE(fs::exists(queue_ / (name + ".manifest")));
        }
      }
    }
    mounts.clear();

    // The same folder against a healthy server; then every log has travelled exactly as it was.
    const fs::path first_uploads = uploads_;
    StartServer();
    const ProgramRun again = RunLogferry();
    EXPECT_EQ(again.exit_code, 0) << again.err << ::testing::PrintToString(again.lines);
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_TRUE(QueueNames().empty()) << ::testing::PrintToString(QueueNames());
    std::map<std::string, std::vector<std::string>> delivered;
    for (const fs::path& folder : {first_uploads, uploads_}) {
      for (const Upload& upload : ReadUploads(folder)) {
        EXPECT_TRUE(upload.verified);
        for (const auto& [path, bytes] : upload.entries) delivered[path].push_back(bytes);
      }
    }
    for (const auto& [relative, content] : logs) {
      const auto& copies = delivered["Common/TRL/" + relative.generic_string()];
      EXPECT_NE(std::find(copies.begin(), copies.end(), content), copies.end()) << relative;
    }
  }
}

}  // namespace
}  // namespace e2e
