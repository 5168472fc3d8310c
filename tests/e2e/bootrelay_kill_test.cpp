// Kill trials of the real Bootrelay executable: killed at seeded moments while it brings a large
// Relaymain.exe, paced by devserver, up to date. Whatever the moment, Relaymain.exe is the old
// file or the complete new one, and the next run succeeds and leaves no temporary file behind.
// The programs take machine-wide named locks, so this runs alone (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/bootrelay_support.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/kill_trials.h"
#include "tests/e2e/signed_release.h"
#include "tests/e2e/throwaway_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

constexpr std::size_t kProgramSize = 24 * 1024 * 1024;
// About 2 s for the program's body, so that the kills spread over the whole download.
constexpr std::size_t kPaceBytesPerSecond = 12 * 1024 * 1024;

// A second stage that records its start and exits before the shell reads the bytes that follow.
std::string Program(std::string_view script, std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, std::min(sizeof word, size - at));
  }
  bytes.replace(0, script.size(), script);
  return bytes;
}

// The whole file, read in one piece (a large file byte by byte takes seconds in a debug build).
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code error;
  std::string bytes(fs::file_size(path, error), '\0');
  const bool read = !error && in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return read ? bytes : "<unread>";
}

class BootrelayKillTrials : public e2e::TestWithThrowawayCa {
 protected:
  void SetUp() override {
    root_ = e2e::MakeTempFolder(fs::temp_directory_path(), "bootrelay-kill");
    ASSERT_FALSE(root_.empty());
    program_ = root_ / "program";
    const fs::path release = root_ / "release";
    fs::create_directories(release / "data");
    WriteFile(release / "data" / "Relaymain.exe", new_program_);
    const std::string files = e2e::FilesLine("library bytes", "lib/a.dll") +
                              e2e::FilesLine(new_program_, "Relaymain.exe");
    WriteFile(release / "updFiles.dat", files);
    WriteFile(release / "updHeader.dat", e2e::HeaderFor(files, 2));
    Pace(false);
    port_ = e2e::StartDevserver(
        {"--cert", (*ca_dir_ / "server.pem").string(), "--key", (*ca_dir_ / "server.key").string(),
         "--root", release.string(), "--fault-file", (root_ / "faults.txt").string()},
        root_ / "server.out", root_ / "server.log", &server_);
    ASSERT_NE(port_, 0) << "devserver did not start";
  }

  void TearDown() override {
    EXPECT_TRUE(e2e::StopDevserver(&server_));
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // devserver reads its fault file before every request: the program's body paced, or no fault.
  void Pace(bool on) {
    WriteFile(
        root_ / "faults.txt",
        on ? "path=data/Relaymain.exe,rate=" + std::to_string(kPaceBytesPerSecond) + "\n" : "");
  }

  // A fresh program folder: Bootrelay, its settings and the old, outdated Relaymain.exe.
  void FreshProgramFolder() {
    std::error_code ignored;
    fs::remove_all(program_, ignored);
    fs::create_directories(program_);
    fs::copy_file(BOOTRELAY_BINARY, program_ / "Bootrelay");
    WriteFile(program_ / "Bootrelay.settings",
              "server_host = 127.0.0.1\nserver_port = " + std::to_string(port_) +
                  "\nextra_ca_file = " + (*ca_dir_ / "ca.pem").string() + "\n" +
                  (update_key_.empty() ? "" : "update_keys = " + update_key_ + "\n"));
    WriteFile(program_ / "Relaymain.exe", old_program_);
    fs::permissions(program_ / "Relaymain.exe", fs::perms(0755));
    platform::Error error;
    ASSERT_TRUE(
        platform::SystemFileSystem().SetLastWriteTime(program_ / "Relaymain.exe", 1, &error));
  }

  pid_t StartBootrelay() {
    return e2e::Spawn({(program_ / "Bootrelay").string()}, root_ / "bootrelay.out",
                      root_ / "bootrelay.err");
  }

  // Where a kill landed, read from what the program folder holds right after it (`program` is
  // Relaymain.exe's bytes).
  std::string PhaseAfterKill(const std::string& program) {
    const fs::path part = program_ / "Relaymain.exe.part";
    std::error_code error;
    if (program == new_program_) return "after the replace";
    if (!fs::exists(part, error)) return "before the program's download";
    return fs::file_size(part, error) < kProgramSize ? "download" : "verify and move";
  }

  // The next run against a healthy server: exit 0, the new program in place and started, and
  // nothing temporary left: no ".part" anywhere, only the update lists (and a signed release's
  // signature) in TEMP.
  void ExpectNextRunSucceeds() {
    Pace(false);
    std::error_code ignored;
    fs::remove(program_ / "relaymain_started.txt", ignored);
    const pid_t pid = StartBootrelay();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(e2e::WaitFor(pid, 60s), 0) << ReadFile(root_ / "bootrelay.err");
    EXPECT_TRUE(Contents(program_ / "Relaymain.exe") == new_program_);
    EXPECT_TRUE(e2e::AppearsWithin(program_ / "relaymain_started.txt", 10s));
    EXPECT_FALSE(e2e::PartFilesLeft(program_));
    std::set<std::string> lists = {"updFiles_Main.dat", "updHeader_Main.dat"};
    if (!update_key_.empty()) lists.insert("updHeader_Main.dat.sig");
    EXPECT_EQ(platform::testing::FileNamesIn(program_ / "TEMP"), lists);
  }

  // The release published anew by mkupdate and signed with a new key, which later program
  // folders trust.
  void SignRelease() {
    e2e::ReleaseSigner signer(root_);
    update_key_ = signer.MakeKey("release.key");
    ASSERT_FALSE(update_key_.empty()) << signer.Failure();
    ASSERT_TRUE(signer.PublishSigned(new_program_, root_ / "release", "release.key", 7))
        << signer.Failure();
  }

  const std::string new_program_ =
      Program("#!/bin/sh\npwd > relaymain_started.txt\nexit 0\n", kProgramSize, 1);
  const std::string old_program_ =
      Program("#!/bin/sh\necho old > relaymain_started.txt\nexit 0\n", kProgramSize / 3, 2);
  std::string update_key_;  // the key program folders trust; empty for none
  fs::path root_;
  fs::path program_;
  pid_t server_ = -1;
  int port_ = 0;
};

// Each trial kills one paced run: three in four at a moment drawn evenly over a whole run, one in
// four a moment (0 to 3 ms) after the program's last byte reached the ".part" file, when the run
// checks, dates and moves it.
TEST_F(BootrelayKillTrials, RelaymainIsOldOrNewAndTheNextRunSucceeds) {
  // One run uninterrupted gives the length of a paced run.
  FreshProgramFolder();
  Pace(true);
  const auto start = std::chrono::steady_clock::now();
  const pid_t calibration = StartBootrelay();
  ASSERT_GT(calibration, 0);
  ASSERT_EQ(e2e::WaitFor(calibration, 60s), 0) << ReadFile(root_ / "bootrelay.err");
  const auto run_length = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(Contents(program_ / "Relaymain.exe") == new_program_);
  std::cout << "a paced Bootrelay run takes " << run_length.count() / 1000 << " ms" << std::endl;

  e2e::KillTrials trials("Bootrelay");
  trials.Run(e2e::KillSeeds({1, 2, 3, 4, 5}), [&](std::uint64_t seed, std::mt19937_64& random,
                                                  std::vector<std::string>& phases) {
    FreshProgramFolder();
    Pace(true);
    const bool after_last_byte = random() % 4 == 0;
    const double fraction = std::uniform_real_distribution<double>(0, 1)(random);
    const pid_t pid = StartBootrelay();
    ASSERT_GT(pid, 0);
    const e2e::KillOutcome outcome = e2e::KillAt(pid, [&](const std::function<bool()>& exited) {
      if (!after_last_byte) {
        e2e::WaitUnlessEnded(std::chrono::microseconds(static_cast<long>(
                                 fraction * static_cast<double>(run_length.count()))),
                             exited);
        return;
      }
      const fs::path part = program_ / "Relaymain.exe.part";
      std::error_code error;
      while (!exited() &&
             !(fs::exists(part, error) && fs::file_size(part, error) == kProgramSize)) {
        std::this_thread::sleep_for(100us);
      }
      e2e::WaitUnlessEnded(std::chrono::microseconds(static_cast<long>(fraction * 3000)), exited);
    });
    ASSERT_FALSE(outcome.overran) << "Bootrelay did not end";
    const std::string left = Contents(program_ / "Relaymain.exe");
    if (!outcome.killed) {
      EXPECT_EQ(outcome.exit_code, 0) << ReadFile(root_ / "bootrelay.err");
      phases.push_back("run ended first");
    } else {
      phases.push_back(PhaseAfterKill(left));
    }
    std::cout << "seed " << seed << ": " << (after_last_byte ? "after the last byte" : "any time")
              << ", " << phases.back() << std::endl;
    EXPECT_TRUE(left == old_program_ || left == new_program_)
        << "Relaymain.exe is neither file, " << left.size() << " bytes; " << phases.back();
    ExpectNextRunSucceeds();
  });
}

// A signed release: each trial kills the run a moment (0 to 100 ms) after the files list was asked
// for, the signature checked, while the run takes the list and keeps the release's state. The state
// beside the program is then none or the whole new one, never a part, and the next run installs.
TEST_F(BootrelayKillTrials, TheReleasesStateIsNoneOrWholeAndTheNextRunSucceeds) {
  SignRelease();
  FreshProgramFolder();
  ASSERT_EQ(e2e::WaitFor(StartBootrelay(), 60s), 0) << ReadFile(root_ / "bootrelay.err");
  const std::string accepted = ReadFile(program_ / "Bootrelay.updstate");
  ASSERT_TRUE(accepted.starts_with("tvstate1 key=")) << accepted;

  e2e::KillTrials trials("Bootrelay (signed)");
  trials.Run(e2e::KillSeeds({1, 2, 3, 4}), [&](std::uint64_t seed, std::mt19937_64& random,
                                               std::vector<std::string>& phases) {
    FreshProgramFolder();
    Pace(true);
    const double fraction = std::uniform_real_distribution<double>(0, 1)(random);
    const std::size_t requests_before = ReadFile(root_ / "server.log").size();
    const pid_t pid = StartBootrelay();
    ASSERT_GT(pid, 0);
    const e2e::KillOutcome outcome = e2e::KillAt(pid, [&](const std::function<bool()>& exited) {
      while (!exited() && ReadFile(root_ / "server.log").find("updFiles.dat", requests_before) ==
                              std::string::npos) {
        std::this_thread::sleep_for(100us);
      }
      e2e::WaitUnlessEnded(std::chrono::microseconds(static_cast<long>(fraction * 100000)), exited);
    });
    ASSERT_FALSE(outcome.overran) << "Bootrelay did not end";
    std::error_code error;
    const bool kept = fs::exists(program_ / "Bootrelay.updstate", error);
    phases.push_back(!outcome.killed ? "run ended first"
                     : kept          ? "after the state was kept"
                                     : "before the state");
    std::cout << "seed " << seed << ": " << phases.back() << std::endl;
    if (kept) {
      EXPECT_EQ(ReadFile(program_ / "Bootrelay.updstate"), accepted);
    }
    const std::string left = Contents(program_ / "Relaymain.exe");
    EXPECT_TRUE(left == old_program_ || left == new_program_);
    ExpectNextRunSucceeds();
    EXPECT_EQ(ReadFile(program_ / "Bootrelay.updstate"), accepted);
  });
}

}  // namespace
