// What other users and processes can do to a run of Logferry's Linux build, and what they cannot
// make it do: links planted while it works, a second run at once, hostile entries in TRL, a closed
// standard output, and variables that would make libcurl or OpenSSL trust another CA.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/logferry_fixture.h"
#include "tests/e2e/spawn.h"
#include "tests/e2e/upload_support.h"

namespace e2e {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Links planted while a run works steer nothing: a log folder and the stage folder swapped for
// links while the reports are written (after collection, before packing), and a log folder
// swapped for one while the server holds the upload (before deletion). No victim byte travels,
// no victim file is deleted, and a later run completes.
TEST_P(LogferryEndToEnd, LinksPlantedWhileARunWorksSteerNothing) {
  const auto wait_for = [](const std::function<bool()>& found) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!found()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  const auto swap_for_link = [](const fs::path& folder, const fs::path& target) {
    fs::rename(folder, fs::path(folder) += "-moved");
    fs::create_directory_symlink(target, folder);
  };
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim / "stage");
  WriteFile(victim / "s.log", "secret\n");
  PutLog("a.log", "a\n");
  PutLog("sub/s.log", "s\n");
  StartServer({"--fault", "path=/lgLogUpload/health,delay=1500"});

  // While the health probe of the reports waits.
  pid_t pid = StartLogferry();
  fs::path stage;
  ASSERT_TRUE(wait_for([&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(queue_, ignored)) {
      if (entry.path().filename().string().starts_with(".stage-")) stage = entry.path();
    }
    return !stage.empty();
  }));
  swap_for_link(trl_ / "sub", victim);
  swap_for_link(stage, victim / "stage");
  ProgramRun run = Finish(pid);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  for (const Upload& upload : Uploads()) {
    for (const auto& [path, bytes] : upload.entries) EXPECT_NE(bytes, "secret\n") << path;
  }
  EXPECT_EQ(ReadFile(victim / "s.log"), "secret\n");
  EXPECT_TRUE(fs::is_empty(victim / "stage"));

  // While the server holds the upload: a folder whose log has the same name, size and time.
  fs::remove(trl_ / "sub");
  fs::rename(fs::path(trl_ / "sub") += "-moved", trl_ / "sub");
  PutLog("held/h.log", "h\n");
  WriteFile(victim / "h.log", "h\n");
  platform::FileInfo held;
  ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(trl_ / "held" / "h.log", &held, nullptr));
  ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(victim / "h.log", held.last_write_time,
                                                            nullptr));
  StartServer({"--fault", "req=2,delay=1500"});  // request 1 is the report's health probe
  pid = StartLogferry();
  ASSERT_TRUE(wait_for([&] {
    for (const std::string& name : QueueNames()) {
      if (name.ends_with(".tvlog")) return true;
    }
    return false;
  }));
  swap_for_link(trl_ / "held", victim);
  run = Finish(pid);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(ReadFile(victim / "h.log"), "h\n") << "not deleted through the link";
  EXPECT_EQ(ReadFile(victim / "s.log"), "secret\n");

  fs::remove(trl_ / "held");
  run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadFile(victim / "h.log"), "h\n");
}

// Two runs at once share the queue without a lock: whatever their interleaving, no package is
// left without its manifest, and a later run completes.
TEST_P(LogferryEndToEnd, TwoRunsAtOnceNeverLeaveAPackageWithoutItsManifest) {
  StartServer();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PutLog("r" + std::to_string(round) + ".log", std::string(100000, 'x'));
    const pid_t first =
        e2e::Spawn({(program_ / "Logferry").string()}, root_ / "first.out", root_ / "first.err");
    const pid_t second = StartLogferry();
    EXPECT_TRUE(e2e::WaitFor(first, 120s).has_value());
    EXPECT_TRUE(e2e::WaitFor(second, 120s).has_value());
    for (const std::string& name : QueueNames()) {
      if (name.ends_with(".tvlog")) {
        EXPECT_TRUE(fs::exists(queue_ / (name + ".manifest"))) << name;
      }
    }
  }
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(LogFiles().empty());
  EXPECT_TRUE(QueueNames().empty());
}

// What other users can put in TRL neither blocks nor steers a run: a FIFO is not opened, links
// lead nowhere, a name the package refuses stays behind while the rest is delivered, and a time
// before 1970 travels as the epoch.
TEST_P(LogferryEndToEnd, HostileEntriesInTrlNeitherBlockNorSteerTheRun) {
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim);
  WriteFile(victim / "secret.log", "another user's document\n");
  PutLog("a.log", "a\n");
  PutLog("app-2024-05-01T10:00:00.log", "iso\n");
  PutLog("old.log", "from 1960\n");
  ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(
      trl_ / "old.log", platform::kFileTimeOfUnixEpoch - 3'156'000'000'000'000ULL, nullptr));
  ASSERT_EQ(::mkfifo((trl_ / "pipe.log").c_str(), 0600), 0);
  fs::create_directory_symlink(victim, trl_ / "linked");
  fs::create_symlink(victim / "secret.log", trl_ / "link.log");
  StartServer();

  ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 1) << run.err;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front(), Collecting(3));
  EXPECT_EQ(run.lines.back(), kIncomplete);
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(
      uploads[0].Paths(),
      (std::vector<std::string>{"Common/TRL/a.log", "Common/TRL/old.log", "System/system_info.json",
                                "System/network_info.json", "System/network_history.json"}));
  EXPECT_FALSE(fs::exists(trl_ / "a.log"));
  EXPECT_FALSE(fs::exists(trl_ / "old.log"));
  EXPECT_EQ(ReadFile(trl_ / "app-2024-05-01T10:00:00.log"), "iso\n");
  EXPECT_TRUE(fs::is_fifo(trl_ / "pipe.log"));
  EXPECT_TRUE(fs::is_symlink(trl_ / "link.log"));
  EXPECT_EQ(ReadFile(victim / "secret.log"), "another user's document\n");
  EXPECT_TRUE(QueueNames().empty());

  // Once the refused name is gone, the next run completes.
  fs::remove(trl_ / "app-2024-05-01T10:00:00.log");
  run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadFile(victim / "secret.log"), "another user's document\n");
}

// A writer that stops reading (`Logferry | head -1`) costs the run nothing.
TEST_P(LogferryEndToEnd, AClosedStdoutDoesNotEndTheRun) {
  PutLog("a.log", "a\n");
  StartServer();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    const std::string program = (program_ / "Logferry").string();
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[1]);
  EXPECT_EQ(e2e::WaitFor(pid, 120s), std::optional<int>(0));
  EXPECT_TRUE(LogFiles().empty());
  EXPECT_EQ(Uploads().size(), 1u);
}

// Certificate validation has no switch: neither the settings file (which names only an extra CA)
// nor the variables through which libcurl and OpenSSL could be told to trust the server's CA make
// up for a CA the settings do not name.
TEST_P(LogferryEndToEnd, AnUntrustedCertificateIsRefusedAndThePackageWaits) {
  StartServer();
  TrustCa("other-ca.pem");
  PutLog("a.log", "a\n");
  const std::string ca = (runner().Ca() / "ca.pem").string();
  e2e::SpawnOptions trusting;
  trusting.environment = {"SSL_CERT_FILE=" + ca, "SSL_CERT_DIR=" + runner().Ca().string(),
                          "CURL_CA_BUNDLE=" + ca};
  const ProgramRun run = Finish(StartLogferry(trusting));
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[2], Failed(0, 12175));
  EXPECT_EQ(run.lines[3], kIncomplete);
  EXPECT_TRUE(Uploads().empty());
  const std::string name = SentName(run.lines[1]);
  EXPECT_EQ(QueueNames(), (std::vector<std::string>{name, name + ".manifest"}));
  EXPECT_EQ(LogFiles(), std::vector<fs::path>{"a.log"});

  TrustCa("ca.pem");
  const ProgramRun again = RunLogferry();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.lines[0], Sending(name)) << "the waiting package goes first";
  EXPECT_EQ(Uploads().size(), 2u);
  EXPECT_TRUE(LogFiles().empty());
}

}  // namespace
}  // namespace e2e
