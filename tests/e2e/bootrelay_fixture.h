// The fixture of Bootrelay's end-to-end tests: Bootrelay copied into a temporary program folder
// and run by the test's runner (runner.h) against devserver, with a release published for it.
//
// Linux runs the Linux build, whose second stage is a shell script; Wine runs Bootrelay.exe of
// the windows-x86_64 build, whose second stage is the stand-in program of that build, in a prefix
// whose machine root store trusts the test CA (as an administrator would install one). Without the
// windows-x86_64 build (TV_WINDOWS_BUILD_DIR, default build/windows-x86_64 of this source tree)
// the Wine tests skip. Bootrelay's named locks are machine-wide, so no two of these run at once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/bootrelay_support.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/end_to_end_test.h"
#include "tests/e2e/runner.h"
#include "tests/e2e/spawn.h"
#include "tests/e2e/wine_prefix.h"

namespace e2e {

// The second stage on Linux: records that it ran, and in which folder.
inline constexpr std::string_view kLinuxProgram = "#!/bin/sh\npwd > relaymain_started.txt\n";
inline constexpr std::string_view kLinuxOldProgram =
    "#!/bin/sh\necho old > relaymain_started.txt\n";
// The message of a run that failed, as stderr's first line (Linux) and as a message box (Wine,
// "caption|text" as the box answerer records it).
inline constexpr std::string_view kFailureLine =
    "旧Torvane: Relaymain.exeの更新または起動に失敗しました。";
inline constexpr std::string_view kFailureBox =
    "旧Torvane|Relaymain.exeの更新または起動に失敗しました。\n";

class BootrelayEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!runner().Available(&why)) GTEST_SKIP() << why;
    if (OnWine()) {
      const fs::path build = WindowsBuildDir();
      bootrelay_binary_ = build / "bootrelay" / "Bootrelay.exe";
      const fs::path standin = build / "tools" / "relaymain_standin" / "relaymain_standin.exe";
      if (!fs::is_regular_file(bootrelay_binary_) || !fs::is_regular_file(standin)) {
        GTEST_SKIP() << "no windows-x86_64 build (set TV_WINDOWS_BUILD_DIR)";
      }
      program_bytes_ = platform::testing::ReadFile(standin);
      old_program_ = "old second stage";
    } else {
      bootrelay_binary_ = BOOTRELAY_BINARY;
      program_bytes_ = kLinuxProgram;
      old_program_ = kLinuxOldProgram;
    }
    PrepareRunnerAndFolder("bootrelay");
    if (HasFatalFailure()) return;
    program_ = root_ / "program";
    release_ = root_ / "release";
    fs::create_directories(release_ / "data");
    NewProgramFolder(program_);
  }

  // What a run may take, and how long the second stage takes to start after it: Wine is slower.
  std::chrono::seconds RunLimit() const { return OnWine() ? 120s : 60s; }
  std::chrono::seconds StartLimit() const { return OnWine() ? 30s : 10s; }

  // `folder` made anew as a program folder (program_ becomes it): Bootrelay, and under Wine the
  // stand-in's settings, which make it end at once so that the next test finds no
  // "Global\Relaymain" held.
  void NewProgramFolder(const fs::path& folder) {
    program_ = folder;
    fs::create_directories(program_);
    bootrelay_ = program_ / (OnWine() ? "Bootrelay.exe" : "Bootrelay");
    fs::copy_file(bootrelay_binary_, bootrelay_);
    if (OnWine())
      platform::testing::WriteFile(program_ / "relaymain_standin.settings", "hold_ms=0\n");
  }

  // Publishes a release: the program as data/Relaymain.exe and the two lists.
  void Publish(std::string_view program, std::optional<std::string> files = std::nullopt,
               std::optional<std::string> header = std::nullopt) {
    platform::testing::WriteFile(release_ / "data" / "Relaymain.exe", program);
    const std::string files_text = files.value_or(FilesLine("library bytes", "lib/a.dll") +
                                                  FilesLine(program, "Relaymain.exe"));
    platform::testing::WriteFile(release_ / "updFiles.dat", files_text);
    platform::testing::WriteFile(release_ / "updHeader.dat",
                                 header.value_or(HeaderFor(files_text, 2)));
  }

  // devserver serving the release with the server certificate of the runner's CA, or of the CA
  // nothing trusts (Wine only); the settings beside Bootrelay name it (TrustCa("ca.pem")).
  void StartServer(const std::vector<std::string>& options = {}, bool trusted = true) {
    const fs::path ca =
        trusted ? runner().Ca() : static_cast<const WineRunner&>(runner()).UntrustedCa();
    std::vector<std::string> arguments = {"--cert",  (ca / "server.pem").string(),
                                          "--key",   (ca / "server.key").string(),
                                          "--root",  release_.string(),
                                          "--token", "REL0001"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    port_ = StartDevserver(arguments, root_ / "server.out", root_ / "server.log", &server_);
    ASSERT_NE(port_, 0) << "devserver did not start";
    TrustCa("ca.pem");
  }

  // Settings beside Bootrelay for the server on port_ (EndToEndTest::ServerSettings).
  void TrustCa(std::string_view ca_file) {
    platform::testing::WriteFile(program_ / "Bootrelay.settings",
                                 "# test server\n" + ServerSettings(ca_file));
  }

  void PlaceProgram(std::string_view content, platform::FileTime time) {
    platform::testing::WriteFile(program_ / "Relaymain.exe", content);
    fs::permissions(program_ / "Relaymain.exe", fs::perms(0755));
    platform::Error error;
    ASSERT_TRUE(
        platform::SystemFileSystem().SetLastWriteTime(program_ / "Relaymain.exe", time, &error));
  }

  // Starts Bootrelay, its output in `<name>.out` and `<name>.err` of the test's folder.
  pid_t StartBootrelay(const std::string& name = "bootrelay", const SpawnOptions& options = {}) {
    return runner().Start({bootrelay_.string()}, root_ / (name + ".out"), root_ / (name + ".err"),
                          options);
  }

  // Runs Bootrelay once (under Wine answering its message boxes); its exit status as the shell
  // sees it (-1 is 255).
  std::optional<int> RunBootrelay(const SpawnOptions& options = {}) {
    if (OnWine()) StartAnsweringBoxes();
    const pid_t pid = StartBootrelay("bootrelay", options);
    const std::optional<int> status = pid > 0 ? WaitFor(pid, RunLimit()) : std::nullopt;
    if (OnWine()) StopAnsweringBoxes();
    return status;
  }

  // Under Wine: answers every message box that appears until StopAnsweringBoxes, recording them
  // in boxes.txt.
  void StartAnsweringBoxes() {
    fs::remove(root_ / "boxes.stop");
    fs::remove(root_ / "boxes.txt");
    answerer_ = runner().Start({WineTestHelper().string(), "answer-message-boxes",
                                WinePath(root_ / "boxes.txt"), WinePath(root_ / "boxes.stop")},
                               root_ / "answerer.out", root_ / "answerer.err");
    ASSERT_GT(answerer_, 0);
  }
  void StopAnsweringBoxes() {
    platform::testing::WriteFile(root_ / "boxes.stop", "");
    EXPECT_EQ(WaitFor(answerer_, 60s), 0);
  }

  // What the last run showed its user: stderr on Linux, the message boxes under Wine.
  std::string Shown() const {
    return platform::testing::ReadFile(root_ / (OnWine() ? "boxes.txt" : "bootrelay.err"));
  }
  std::string Err() const { return platform::testing::ReadFile(root_ / "bootrelay.err"); }

  std::string Log() const {
    if (!fs::exists(program_ / "TRL")) return "";
    for (const auto& entry : fs::directory_iterator(program_ / "TRL")) {
      if (entry.is_regular_file() && entry.path().extension() == ".trl") {
        return platform::testing::ReadFile(entry.path());
      }
    }
    return "";
  }

  // "L,M,F,S,C" of every R line.
  std::vector<std::string> Events() const { return EventsOf(Log()); }

  long Count(const std::string& event) const {
    const auto events = Events();
    return std::count(events.begin(), events.end(), event);
  }
  long CountStartingWith(const std::string& prefix) const {
    const auto events = Events();
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& event) { return event.starts_with(prefix); });
  }

  std::string ServerRequests() const { return platform::testing::ReadFile(root_ / "server.log"); }

  bool PartFilesLeft() const { return e2e::PartFilesLeft(program_); }

  // A failed run: exit -1 with the failure message, the old program untouched and not started.
  void ExpectFailedRunKeepsOldProgram(std::string_view old_program) {
    if (OnWine()) {
      EXPECT_EQ(RunBootrelay(), 255) << Err();
      EXPECT_EQ(Shown(), kFailureBox);
    } else {
      EXPECT_EQ(RunBootrelay(), 255);
      EXPECT_NE(Shown().find(kFailureLine), std::string::npos) << Shown();
    }
    EXPECT_EQ(platform::testing::ReadFile(program_ / "Relaymain.exe"), old_program);
    EXPECT_FALSE(PartFilesLeft());
    const std::string log = Log();
    EXPECT_NE(log.find(",4,62,1,4,"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(kTrailer)) << log;
    EXPECT_FALSE(fs::exists(program_ / "relaymain_started.txt"));
  }
  void ExpectFailedRunKeepsOldProgram() { ExpectFailedRunKeepsOldProgram(old_program_); }

  fs::path bootrelay_binary_;  // the build's Bootrelay that each program folder gets a copy of
  fs::path program_;
  fs::path bootrelay_;  // Bootrelay in program_
  fs::path release_;
  std::string program_bytes_;  // the second stage that releases publish
  std::string old_program_;    // an older second stage, placed where a test needs one
  pid_t answerer_ = -1;
};

}  // namespace e2e
