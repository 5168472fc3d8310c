// Runs the real Bootrelay executable, copied into a temporary program folder, against devserver.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootrelay/update/update_lists.h"
#include "platform/file_system.h"
#include "platform/posix/process_posix.h"
#include "platform/process.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/signed_release.h"
#include "tests/e2e/silent_listener.h"
#include "tests/e2e/test_mount.h"
#include "tests/e2e/throwaway_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::AppearsWithin;
using e2e::FilesLine;
using e2e::HeaderFor;
using e2e::kProgramTime;
using e2e::kTrailer;
using e2e::Spawn;
using e2e::WaitFor;

// The second stage: records that it ran, and in which folder.
constexpr std::string_view kProgram = "#!/bin/sh\npwd > relaymain_started.txt\n";
constexpr std::string_view kOldProgram = "#!/bin/sh\necho old > relaymain_started.txt\n";
constexpr std::string_view kFailureLine =
    "旧Torvane: Relaymain.exeの更新または起動に失敗しました。";

using platform::testing::ReadFile;
using platform::testing::Sha256Of;
using platform::testing::WriteFile;

class BootrelayEndToEnd : public e2e::TestWithThrowawayCa {
 protected:
  void SetUp() override {
    root_ = e2e::MakeTempFolder(fs::temp_directory_path(), "bootrelay-e2e");
    ASSERT_FALSE(root_.empty());
    program_ = root_ / "program";
    release_ = root_ / "release";
    fs::create_directories(program_);
    fs::create_directories(release_ / "data");
    fs::copy_file(BOOTRELAY_BINARY, program_ / "Bootrelay");
  }

  void TearDown() override {
    StopServer();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Publishes a release: the program as data/Relaymain.exe and the two lists.
  void Publish(std::string_view program, std::optional<std::string> files = std::nullopt,
               std::optional<std::string> header = std::nullopt) {
    WriteFile(release_ / "data" / "Relaymain.exe", program);
    const std::string files_text = files.value_or(FilesLine("library bytes", "lib/a.dll") +
                                                  FilesLine(program, "Relaymain.exe"));
    WriteFile(release_ / "updFiles.dat", files_text);
    WriteFile(release_ / "updHeader.dat", header.value_or(HeaderFor(files_text, 2)));
  }

  void StartServer(const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"--cert", (*ca_dir_ / "server.pem").string(),
                                          "--key", (*ca_dir_ / "server.key").string(),
                                          "--root", release_.string(),
                                          "--token", "REL0001"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    port_ = e2e::StartDevserver(arguments, root_ / "server.out", root_ / "server.log", &server_);
    ASSERT_NE(port_, 0) << "devserver did not start";
    TrustCa("ca.pem");
  }

  void StopServer() {
    if (!e2e::StopDevserver(&server_)) ADD_FAILURE() << "devserver did not stop";
  }

  void TrustCa(std::string_view ca_file) {
    WriteFile(program_ / "Bootrelay.settings",
              "# test server\nserver_host = 127.0.0.1\nserver_port = " + std::to_string(port_) +
                  "\nextra_ca_file = " + (*ca_dir_ / ca_file).string() + "\n");
  }

  void PlaceProgram(std::string_view content, platform::FileTime time) {
    WriteFile(program_ / "Relaymain.exe", content);
    fs::permissions(program_ / "Relaymain.exe", fs::perms(0755));
    platform::Error error;
    ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(program_ / "Relaymain.exe", time,
                                                              &error));
  }

  // Runs Bootrelay once; its exit status as the shell sees it (-1 is 255).
  std::optional<int> RunBootrelay(const e2e::SpawnOptions& options = {}) {
    const pid_t pid = Spawn({(program_ / "Bootrelay").string()}, root_ / "bootrelay.out",
                            root_ / "bootrelay.err", options);
    if (pid <= 0) return std::nullopt;
    return WaitFor(pid, 60s);
  }

  std::string Log() {
    if (!fs::exists(program_ / "TRL")) return "";
    for (const auto& entry : fs::directory_iterator(program_ / "TRL")) {
      if (entry.is_regular_file() && entry.path().extension() == ".trl") {
        return ReadFile(entry.path());
      }
    }
    return "";
  }

  // "L,M,F,S,C" of every R line.
  std::vector<std::string> Events() { return e2e::EventsOf(Log()); }

  long Count(const std::string& event) {
    const auto events = Events();
    return std::count(events.begin(), events.end(), event);
  }
  long CountStartingWith(const std::string& prefix) {
    const auto events = Events();
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& event) { return event.starts_with(prefix); });
  }

  std::string ServerRequests() { return ReadFile(root_ / "server.log"); }

  bool PartFilesLeft() { return e2e::PartFilesLeft(program_); }

  // A failed run: exit -1 with the message line, the old program untouched and not started.
  void ExpectFailedRunKeepsOldProgram(std::string_view old_program = kOldProgram) {
    EXPECT_EQ(RunBootrelay(), 255);
    EXPECT_NE(ReadFile(root_ / "bootrelay.err").find(kFailureLine), std::string::npos)
        << ReadFile(root_ / "bootrelay.err");
    EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), old_program);
    EXPECT_FALSE(PartFilesLeft());
    const std::string log = Log();
    EXPECT_NE(log.find(",4,62,1,4,"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(kTrailer)) << log;
    EXPECT_FALSE(fs::exists(program_ / "relaymain_started.txt"));
  }

  fs::path root_;
  fs::path program_;
  fs::path release_;
  pid_t server_ = -1;
  int port_ = 0;
};

// What the release publisher writes, devserver serves and Bootrelay accepts as it stands.
TEST_F(BootrelayEndToEnd, ReleasePublishedByMkupdateIsDownloadedAndStarted) {
  const fs::path source = root_ / "source";
  fs::create_directories(source / "lib");
  WriteFile(source / "Relaymain.exe", kProgram);
  WriteFile(source / "lib" / "a.dll", "library bytes");
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(source / "Relaymain.exe",
                                                            kProgramTime, &error));
  fs::remove_all(release_);
  const pid_t publisher = Spawn({MKUPDATE_BINARY, source.string(), release_.string()},
                                root_ / "mkupdate.out", root_ / "mkupdate.err");
  ASSERT_GT(publisher, 0);
  ASSERT_EQ(WaitFor(publisher, 60s), 0) << ReadFile(root_ / "mkupdate.err");
  StartServer();

  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  platform::FileInfo info;
  ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(program_ / "Relaymain.exe", &info, &error));
  EXPECT_EQ(info.last_write_time, kProgramTime);
  EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
  EXPECT_EQ(Count("2,62,1,2,0"), 1);

  // A second run finds the program current.
  fs::remove(program_ / "relaymain_started.txt");
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(Count("2,62,1,3,0"), 1);
}

// A PC whose settings name an update key installs a release that `mkupdate sign` signed with it,
// and keeps its state; every refusal keeps the old program whole and unstarted, with its event
// and its reason on stderr.
TEST_F(BootrelayEndToEnd, SignedReleasesInstallAndEveryRefusalKeepsTheOldProgram) {
  e2e::ReleaseSigner signer(root_);
  const std::string other_key = signer.MakeKey("other.key");
  const std::string key = signer.MakeKey("release.key");
  ASSERT_FALSE(key.empty() || other_key.empty()) << signer.Failure();
  const auto publish_signed = [&](std::uint64_t counter) {
    ASSERT_TRUE(signer.PublishSigned(kProgram, release_, "release.key", counter))
        << signer.Failure();
  };
  const auto trust = [this](const std::string& update_key) {
    TrustCa("ca.pem");
    std::ofstream(program_ / "Bootrelay.settings", std::ios::app)
        << "update_keys = " << update_key << "\n";
  };

  publish_signed(20);
  StartServer();
  trust(key);
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
  EXPECT_NE(ServerRequests().find("/lgdwn/fdl/Main/REL0001/updHeader.dat.sig"), std::string::npos);
  EXPECT_EQ(Count("2,42,21,12,20"), 1);
  EXPECT_TRUE(ReadFile(program_ / "Bootrelay.updstate").starts_with("tvstate1 key="));
  StopServer();

  const std::int64_t later = std::time(nullptr) + 100 * 86400;
  struct Row {
    const char* name;
    std::function<void()> arrange;  // after the release signed with counter 20 is published
    std::vector<std::string> server;
    std::string event;   // found once in the log
    std::string reason;  // in the English line on stderr
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"another key", [&] { trust(other_key); }, {}, "4,42,21,4,", "key that is not trusted"},
      {"an older release after a newer one", [&] { publish_signed(19); }, {}, "4,42,21,8,19",
       "older than a release accepted before"},
      // The state says a signature newer than this one's expiry was seen: the PC's clock was set
      // back, and the expired signature stays refused.
      {"expired for a clock set back",
       [&] {
         std::string state = ReadFile(program_ / "Bootrelay.updstate");
         const std::size_t at = state.find(" signed=") + 8;
         state.replace(at, state.find(' ', at) - at, std::to_string(later));
         WriteFile(program_ / "Bootrelay.updstate", state);
       },
       {}, "4,42,21,9,", "the signature expired"},
      {"another release's token", nullptr, {"--token", "REL0002"}, "4,42,21,7,0",
       "another release token"},
      {"no signature", [&] { fs::remove(release_ / "updHeader.dat.sig"); }, {}, "4,42,21,2,404",
       "updHeader.dat.sig"},
      {"a truncated signature", nullptr, {"--fault", "path=updHeader.dat.sig,truncate=40"},
       "4,42,21,2,200", "updHeader.dat.sig"},
  };
  // clang-format on
  const std::string accepted_state = ReadFile(program_ / "Bootrelay.updstate");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    publish_signed(20);
    WriteFile(program_ / "Bootrelay.updstate", accepted_state);
    PlaceProgram(kOldProgram, 1);
    fs::remove(program_ / "relaymain_started.txt");
    fs::remove_all(program_ / "TRL");
    StartServer(row.server);
    trust(key);
    if (row.arrange) row.arrange();
    EXPECT_EQ(RunBootrelay(), 255);
    const std::string err = ReadFile(root_ / "bootrelay.err");
    EXPECT_TRUE(err.starts_with(kFailureLine)) << err;
    EXPECT_NE(err.find(row.reason), std::string::npos) << err;
    EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kOldProgram);
    EXPECT_FALSE(fs::exists(program_ / "relaymain_started.txt"));
    EXPECT_EQ(CountStartingWith(row.event), 1) << Log();
    EXPECT_EQ(ServerRequests().find("updFiles.dat"), std::string::npos) << "asked before the check";
    StopServer();
  }
}

// The Linux twin answers --help and --version and does nothing else: no lock, folder or request.
TEST_F(BootrelayEndToEnd, HelpAndVersionAnswerWithoutARun) {
  Publish(kProgram);
  StartServer();
  struct Case {
    std::string argument;
    int exit_code;
    std::string out_start;
    std::string err;
  };
  const Case cases[] = {
      {"--help", 0, "usage: Bootrelay [--help | --version]\n", ""},
      {"-h", 0, "usage: Bootrelay [--help | --version]\n", ""},
      {"--version", 0, "Bootrelay 1.1.9 [rev:513]\nsealing key: test sealing key", ""},
      {"--now", 2, "",
       "Bootrelay: takes no arguments but --help or --version (got \"--now\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const pid_t pid = Spawn({(program_ / "Bootrelay").string(), c.argument},
                            root_ / "bootrelay.out", root_ / "bootrelay.err");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitFor(pid, 60s), c.exit_code);
    EXPECT_TRUE(ReadFile(root_ / "bootrelay.out").starts_with(c.out_start))
        << ReadFile(root_ / "bootrelay.out");
    EXPECT_EQ(ReadFile(root_ / "bootrelay.err"), c.err);
  }
  EXPECT_FALSE(fs::exists(program_ / "TRL"));
  EXPECT_FALSE(fs::exists(program_ / "TEMP"));
  EXPECT_EQ(ServerRequests(), "");
}

// A failure outside the update step: the Japanese message, then the English reason.
TEST_F(BootrelayEndToEnd, UnreadableSettingsAreExplainedAfterTheMessage) {
  WriteFile(program_ / "Bootrelay.settings", "server_host = 127.0.0.1\nserver_port = 99999\n");
  EXPECT_EQ(RunBootrelay(), 255);
  EXPECT_EQ(ReadFile(root_ / "bootrelay.err"),
            std::string(kFailureLine) + "\nsettings file " +
                (program_ / "Bootrelay.settings").string() +
                ": line 2: server_port must be a number from 1 to 65535\n");
  // The log says it too, with the Windows code of a file that is not valid settings.
  EXPECT_EQ(Count("4,62,1,7,13"), 1) << Log();
  EXPECT_EQ(Count("4,62,1,4,13"), 1) << Log();
}

TEST_F(BootrelayEndToEnd, MissingProgramIsDownloadedCheckedAndStarted) {
  Publish(kProgram);
  StartServer();
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");

  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  platform::FileInfo info;
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(program_ / "Relaymain.exe", &info, &error));
  EXPECT_EQ(info.last_write_time, kProgramTime);
  ASSERT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
  EXPECT_EQ(
      fs::path(ReadFile(program_ / "relaymain_started.txt").substr(0, program_.string().size())),
      program_);
  EXPECT_FALSE(PartFilesLeft());
  EXPECT_EQ(ReadFile(root_ / "bootrelay.err"), "");

  const std::string log = Log();
  EXPECT_TRUE(log.starts_with("# Start Version  1. 1. 9 [rev:513]\n# Format=1\n")) << log;
  EXPECT_EQ(Count("2,62,1,1,0"), 1);
  EXPECT_EQ(Count("2,62,1,2,0"), 1);
  EXPECT_EQ(Count("2,62,1,6,0"), 1);
  EXPECT_EQ(Count("2,42,16,1,0"), 2);
  EXPECT_TRUE(log.ends_with(kTrailer)) << log;
  EXPECT_TRUE(fs::exists(program_ / "TEMP" / "updHeader_Main.dat"));
  EXPECT_TRUE(fs::exists(program_ / "TEMP" / "updFiles_Main.dat"));
  EXPECT_NE(ServerRequests().find("GET /lgdwn/fdl/Main/REL0001/data/Relaymain.exe"),
            std::string::npos);
}

// The status token is opaque: one that is no valid Windows file name and holds a '%' reaches the
// server as the same path segment (the server log shows the decoded path).
// A front end that redirects (the status query with 307, a list and the program with 302) costs
// the update nothing: each redirect is followed once to the same server.
TEST_F(BootrelayEndToEnd, RedirectsAreFollowed) {
  Publish(kProgram);
  StartServer({"--fault", "path=/lgdwn/sts/Main,times=1,redirect=307", "--fault",
               "path=updFiles.dat,times=1,redirect=302", "--fault",
               "path=data/Relaymain.exe,times=1,redirect=301"});
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  const std::string requests = ServerRequests();
  for (const char* path : {"/lgdwn/sts/Main", "updFiles.dat", "data/Relaymain.exe"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(requests.find(std::string(path) + " fault"), std::string::npos) << requests;
  }
}

TEST_F(BootrelayEndToEnd, OpaqueTokenReachesTheServerUnchanged) {
  Publish(kProgram);
  StartServer({"--token", "2024-01-01T10:00*CON%41."});
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  const std::string requests = ServerRequests();
  EXPECT_NE(requests.find("GET /lgdwn/fdl/Main/2024-01-01T10:00*CON%41./data/Relaymain.exe"),
            std::string::npos)
      << requests;
}

TEST_F(BootrelayEndToEnd, CurrentProgramIsStartedWithoutDownload) {
  Publish(kProgram);
  PlaceProgram(kProgram, kProgramTime);
  StartServer();
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");

  EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
  EXPECT_EQ(Count("2,62,1,3,0"), 1);
  EXPECT_EQ(Count("2,62,1,2,0"), 0);
  EXPECT_EQ(Count("2,26,28,1,0"), 2);   // the two lists only
  EXPECT_EQ(Count("2,42,16,1,0"), 2);   // both status queries
  EXPECT_EQ(Count("2,62,1,6,0"), 1);
  const std::string requests = ServerRequests();
  EXPECT_EQ(requests.find("data/Relaymain.exe"), std::string::npos) << requests;
  std::istringstream lines(requests);
  int status_queries = 0;
  for (std::string line; std::getline(lines, line);) {
    status_queries += line.find("POST /lgdwn/sts/Main") != std::string::npos;
  }
  EXPECT_EQ(status_queries, 2);
}

TEST_F(BootrelayEndToEnd, ReadOnlyProgramIsReplaced) {
  Publish(kProgram);
  PlaceProgram(kOldProgram, 1);
  fs::permissions(program_ / "Relaymain.exe", fs::perms(0555));
  StartServer();
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  platform::FileInfo info;
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(program_ / "Relaymain.exe", &info, &error));
  EXPECT_EQ(info.attributes & platform::kAttributeReadOnly, 0u);
  EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
}

TEST_F(BootrelayEndToEnd, ServedBytesThatDoNotMatchTheListAreRejected) {
  Publish(kProgram);
  // The list describes other bytes of the same length.
  const std::string other(kProgram.size(), '#');
  const std::string files = FilesLine(other, "Relaymain.exe");
  WriteFile(release_ / "updFiles.dat", files);
  WriteFile(release_ / "updHeader.dat", HeaderFor(files, 1));
  PlaceProgram(kOldProgram, 1);
  StartServer();
  ExpectFailedRunKeepsOldProgram();
  EXPECT_EQ(Count("4,26,28,17,0"), 1) << Log();
}

TEST_F(BootrelayEndToEnd, TokenChangedDuringTheStepFails) {
  Publish(kProgram);
  PlaceProgram(kProgram, kProgramTime);
  StartServer({"--token-change-after", "1", "--next-token", "REL0002"});
  ExpectFailedRunKeepsOldProgram(kProgram);
  EXPECT_EQ(Count("2,42,16,1,0"), 2);
  EXPECT_EQ(Count("2,62,1,3,0"), 1);
}

// Each failure to reach the server says why on stderr after the Japanese line: the server, what
// failed and the library's reason, or the settings file's line for a CA file that cannot serve.
TEST_F(BootrelayEndToEnd, FailuresToReachTheServerSayWhy) {
  Publish(kProgram);
  PlaceProgram(kOldProgram, 1);
  StartServer();
  const std::string server = "update server 127.0.0.1:" + std::to_string(port_) + ": ";
  const std::string settings = (program_ / "Bootrelay.settings").string();
  fs::create_directory(root_ / "ca-folder");
  // A port that was just listened on, and closed again.
  const int closed_port = e2e::SilentListener().port();
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> detail_parts;  // in this order, on the line after the message
    std::vector<std::string> events;        // failure events, each found once in the log
  };
  auto settings_text = [&](const std::string& host, int port, const fs::path& ca) {
    return "server_host = " + host + "\nserver_port = " + std::to_string(port) +
           "\nextra_ca_file = " + ca.string() + "\n";
  };
  const Case cases[] = {
      {"a CA that signed nothing of the server's",
       settings_text("127.0.0.1", port_, *ca_dir_ / "other-ca.pem"),
       {server + "the status query: WinHttpSendRequest failed [12175] SSL certificate problem: ",
        " (extra CA file " + (*ca_dir_ / "other-ca.pem").string() + ")"},
       {"4,62,1,4,12175"}},
      {"a host that does not resolve",
       settings_text("update.torvane.invalid", 443, *ca_dir_ / "ca.pem"),
       {"update server update.torvane.invalid:443: the status query: WinHttpSendRequest failed "
        "[12007] ",
        "update.torvane.invalid"},
       {"4,62,1,4,12007"}},
      {"a closed port",
       settings_text("127.0.0.1", closed_port, *ca_dir_ / "ca.pem"),
       {"update server 127.0.0.1:" + std::to_string(closed_port) +
        ": the status query: WinHttpSendRequest failed [12029] Failed to connect to 127.0.0.1 "
        "port " +
        std::to_string(closed_port)},
       {"4,62,1,4,12029"}},
      {"a CA file that does not exist",
       settings_text("127.0.0.1", port_, root_ / "nope.pem"),
       {"settings file " + settings + ": line 3: extra_ca_file " + (root_ / "nope.pem").string() +
        ": No such file or directory"},
       {"4,62,1,7,13", "4,62,1,4,13"}},
      {"a CA path that is a folder",
       settings_text("127.0.0.1", port_, root_ / "ca-folder"),
       {"settings file " + settings + ": line 3: extra_ca_file " + (root_ / "ca-folder").string() +
        ": is a folder"},
       {"4,62,1,7,13", "4,62,1,4,13"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(program_ / "Bootrelay.settings", c.settings);
    EXPECT_EQ(RunBootrelay(), 255);
    const std::string err = ReadFile(root_ / "bootrelay.err");
    const std::string first_line = std::string(kFailureLine) + "\n";
    ASSERT_TRUE(err.starts_with(first_line)) << err;
    const std::string detail = err.substr(first_line.size());
    EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 1) << detail;
    std::size_t at = 0;
    for (const std::string& part : c.detail_parts) {
      at = detail.find(part, at);
      ASSERT_NE(at, std::string::npos) << "missing \"" << part << "\" in " << detail;
      at += part.size();
    }
    for (const std::string& event : c.events) EXPECT_EQ(Count(event), 1) << Log();
    EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kOldProgram);
    fs::remove_all(program_ / "TRL");  // the next case's log starts empty
  }
  EXPECT_EQ(ServerRequests().find("POST"), std::string::npos);
}

TEST_F(BootrelayEndToEnd, UpdateListsThatFailTheirChecksStopTheUpdate) {
  const std::string good = FilesLine(kProgram, "Relaymain.exe");
  struct Case {
    const char* name;
    std::string files;
    std::string header;  // "" : a header that matches `files` with count 1
    std::string event;
  };
  const std::vector<Case> cases = {
      {"header without second comma", good, "Main,1\n", "4,42,20,4,0"},
      {"count with a plus sign", good, "Main,+1," + Sha256Of(good) + "\n", "4,42,20,5,0"},
      {"header hash of other data", good, "Main,1," + Sha256Of("x") + "\n", "4,42,20,7,0"},
      {"line with three commas", "AB,1,x,2\n", "", "4,42,20,9,0"},
      {"size with a letter", "AB,1a,x,2,Relaymain.exe\n", "", "4,42,20,10,0"},
      {"time empty", "AB,1,x,,Relaymain.exe\n", "", "4,42,20,11,0"},
      {"path outside the folder", good + FilesLine("x", "../x"), "Main,2,{}\n", "4,42,20,13,0"},
      {"count above the entries", good, "Main,2,{}\n", "4,42,20,12,0"},
      {"program named twice", good + FilesLine(kProgram, "Relaymain.exe"), "Main,2,{}\n",
       "2,42,20,1,0"},
      {"program named twice, other letter case", good + FilesLine(kProgram, "RELAYMAIN.exe"),
       "Main,2,{}\n", "2,42,20,1,0"},
      {"program not named", FilesLine(kProgram, "data/Relaymain.exe"), "", "2,42,20,1,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string header = c.header.empty() ? HeaderFor(c.files, 1) : c.header;
    if (const auto at = header.find("{}"); at != std::string::npos) {
      header.replace(at, 2, Sha256Of(c.files));
    }
    Publish(kProgram, c.files, header);
    PlaceProgram(kOldProgram, 1);
    fs::remove_all(program_ / "TRL");
    StartServer();
    ExpectFailedRunKeepsOldProgram();
    EXPECT_EQ(Count(c.event), 1) << Log();
    EXPECT_EQ(ServerRequests().find("data/Relaymain.exe"), std::string::npos);
    StopServer();
  }
}

TEST_F(BootrelayEndToEnd, ProgramThatCannotBeStartedFailsTheRun) {
  const std::string not_a_program = "\x01\x02 no program format";
  Publish(not_a_program);
  StartServer();
  EXPECT_EQ(RunBootrelay(), 255);
  EXPECT_NE(ReadFile(root_ / "bootrelay.err").find(kFailureLine), std::string::npos);
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), not_a_program);  // downloaded and checked
  EXPECT_EQ(Count("2,62,1,2,0"), 1);
  EXPECT_EQ(CountStartingWith("4,62,1,4,"), 1);
  EXPECT_EQ(Count("2,62,1,6,0"), 0);
  EXPECT_TRUE(Log().ends_with(kTrailer));
}

TEST_F(BootrelayEndToEnd, LogThatCannotStartShowsItsMessage) {
  Publish(kProgram);
  StartServer();
  WriteFile(program_ / "TRL", "a file where the log folder belongs");
  EXPECT_EQ(RunBootrelay(), 255);
  EXPECT_EQ(ReadFile(root_ / "bootrelay.err"),
            "旧Torvane: 更新ログを開始できません。\n"
            "the diagnostic log cannot be started in the TRL folder beside the program\n");
  EXPECT_EQ(ServerRequests(), "");
  EXPECT_FALSE(fs::exists(program_ / "Relaymain.exe"));
}

TEST_F(BootrelayEndToEnd, RunningSecondStageMeansNothingIsDone) {
  Publish(kProgram);
  StartServer();
  platform::Error error;
  auto held = platform::SystemProcessServices().CreateNamedLock(u"Global\\Relaymain", &error);
  ASSERT_TRUE(held) << error.text;
  EXPECT_EQ(RunBootrelay(), 255);
  EXPECT_EQ(ReadFile(root_ / "bootrelay.err"), "");
  EXPECT_FALSE(fs::exists(program_ / "TRL"));
  EXPECT_FALSE(fs::exists(program_ / "Relaymain.exe"));
  EXPECT_EQ(ServerRequests(), "");
}

// TEMP swapped for a link to another folder after the start check, while the first answer is
// awaited, makes the lists' download fail: nothing in the link's target is created, replaced or
// deleted, and a later run completes.
TEST_F(BootrelayEndToEnd, TempSwappedForALinkAfterTheStartCheckSteersNothing) {
  Publish(kProgram);
  PlaceProgram(kOldProgram, 1);
  // The first answer waits until TEMP is swapped.
  const fs::path swapped = root_ / "swapped";
  StartServer({"--fault", "path=/lgdwn/sts/Main,times=1,delay=60000,until=" + swapped.string()});
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim);
  for (const char* name : {"updHeader_Main.dat", "updFiles_Main.dat", "updHeader_Main.dat.part"}) {
    WriteFile(victim / name, "mine");
  }
  const pid_t pid =
      Spawn({(program_ / "Bootrelay").string()}, root_ / "bootrelay.out", root_ / "bootrelay.err");
  ASSERT_GT(pid, 0);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (ServerRequests().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fs::is_directory(program_ / "TEMP"));  // the start check has made it
  fs::rename(program_ / "TEMP", root_ / "TEMP-moved");
  fs::create_directory_symlink(victim, program_ / "TEMP");
  WriteFile(swapped, "");
  EXPECT_EQ(WaitFor(pid, 60s), 255) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(platform::testing::FileNamesIn(victim),
            (std::set<std::string>{"updHeader_Main.dat", "updFiles_Main.dat",
                                   "updHeader_Main.dat.part"}));
  for (const auto& entry : fs::directory_iterator(victim)) {
    EXPECT_EQ(ReadFile(entry.path()), "mine") << entry.path();
  }
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kOldProgram);
  EXPECT_EQ(Count("4,26,28,3,0"), 1) << Log();

  fs::remove(program_ / "TEMP");
  fs::remove(program_ / "relaymain_started.txt");
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
}

// "Bootrelay_<date>.trl" for the UTC date `days` from today; the local date is one of -1, 0, 1.
std::string LogNameForDay(int days) {
  const std::time_t at =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + days * 24h);
  std::tm date{};
  gmtime_r(&at, &date);
  char name[32];
  std::strftime(name, sizeof name, "Bootrelay_%Y%m%d.trl", &date);
  return name;
}

// What another user of the PC can put in TRL, TEMP and the lock directory stops nothing: folders
// with entries under the probe's name in both, under the log's name of today and the days around
// it, under a list's ".part" and under a list's own name; and the single-instance lock's file made
// by another user first. The update is made, the program started, nothing planted is lost, and
// the log says the lock's name was taken.
TEST_F(BootrelayEndToEnd, WhatAnotherUserPlantsStopsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  Publish(kProgram);
  StartServer();
  std::vector<fs::path> planted = {
      program_ / "TRL" / "~check.tmp", program_ / "TEMP" / "~check.tmp",
      program_ / "TEMP" / "updHeader_Main.dat.part", program_ / "TEMP" / "updFiles_Main.dat"};
  for (int day = -1; day <= 1; ++day) planted.push_back(program_ / "TRL" / LogNameForDay(day));
  for (const fs::path& folder : planted) {
    fs::create_directories(folder);
    WriteFile(folder / "inside", "planted");
  }
  const fs::path squat = fs::path(platform::kPosixLockDirectory) / "tvlock.Global%5CBootrelay";
  std::error_code ignored;
  fs::remove(squat, ignored);
  WriteFile(squat, "");
  ASSERT_EQ(::chown(squat.c_str(), 4242, 4242), 0);
  struct RemoveSquat {
    fs::path path;
    ~RemoveSquat() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_squat{squat};

  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");

  EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  EXPECT_EQ(Count("4,62,1,8,5"), 1) << Log();
  EXPECT_EQ(CountStartingWith("2,26,28,23,"), 1) << Log();  // the files list kept in memory
  EXPECT_TRUE(Log().ends_with(kTrailer));
  // Today's log folder moved aside whole, every other planted folder where it was.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(program_ / "TRL")) {
    if (entry.path().filename().string().find(".trl.aside-") != std::string::npos) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0] / "inside"), "planted");
  const auto in_place = std::count_if(planted.begin(), planted.end(), [](const fs::path& folder) {
    return fs::exists(folder / "inside") && ReadFile(folder / "inside") == "planted";
  });
  EXPECT_EQ(in_place, static_cast<long>(planted.size()) - 1);
}

TEST_F(BootrelayEndToEnd, SecondInstanceIsRefusedWhileTheFirstRuns) {
  Publish(kProgram);
  // The first run waits for its first answer, holding its lock, until the second has ended.
  const fs::path second_ended = root_ / "second.ended";
  StartServer(
      {"--fault", "path=/lgdwn/sts/Main,times=1,delay=60000,until=" + second_ended.string()});
  const pid_t first =
      Spawn({(program_ / "Bootrelay").string()}, root_ / "first.out", root_ / "first.err");
  ASSERT_GT(first, 0);
  bool held = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!held && std::chrono::steady_clock::now() < end) {
    platform::Error error;
    ASSERT_TRUE(platform::SystemProcessServices().NamedLockExists(u"Global\\Bootrelay", &held,
                                                                  &error));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(RunBootrelay(), 255);
  WriteFile(second_ended, "");
  EXPECT_EQ(ReadFile(root_ / "bootrelay.err"), "");
  EXPECT_EQ(WaitFor(first, 90s), 0) << ReadFile(root_ / "first.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  EXPECT_EQ(Count("2,62,1,1,0"), 1);  // only the first run wrote a block
}

// Bootrelay runs elevated, so nothing another user or process controls may choose its server, its
// proxy or what it trusts. Every such place names a second server that serves another program:
// the environment (the build's variable names, proxies, libcurl's and OpenSSL's CA, key log and
// configuration variables), the profile (HOME and XDG_CONFIG_HOME with a settings file, .curlrc
// and .netrc) and the current folder (a settings file of the program's own name). Bootrelay still
// asks only the server of the settings file beside it, writes no TLS secrets, and still refuses a
// certificate that file does not trust.
TEST_F(BootrelayEndToEnd, NoSettingComesFromTheEnvironmentTheProfileOrTheCurrentFolder) {
  constexpr std::string_view kDecoyProgram = "#!/bin/sh\necho decoy > relaymain_started.txt\n";
  const fs::path decoy_release = root_ / "decoy";
  fs::create_directories(decoy_release / "data");
  WriteFile(decoy_release / "data" / "Relaymain.exe", kDecoyProgram);
  const std::string decoy_files = FilesLine(kDecoyProgram, "Relaymain.exe");
  WriteFile(decoy_release / "updFiles.dat", decoy_files);
  WriteFile(decoy_release / "updHeader.dat", HeaderFor(decoy_files, 1));
  pid_t decoy = -1;
  const int decoy_port = e2e::StartDevserver(
      {"--cert", (*ca_dir_ / "server.pem").string(), "--key", (*ca_dir_ / "server.key").string(),
       "--root", decoy_release.string()},
      root_ / "decoy.out", root_ / "decoy.log", &decoy);
  ASSERT_NE(decoy_port, 0);
  e2e::SilentListener proxy;
  ASSERT_NE(proxy.port(), 0);

  const std::string decoy_settings = "server_host = 127.0.0.1\nserver_port = " +
                                     std::to_string(decoy_port) + "\nextra_ca_file = " +
                                     (*ca_dir_ / "ca.pem").string() + "\n";
  const fs::path profile = root_ / "profile";
  const fs::path current = root_ / "current";
  for (const fs::path& folder : {profile, profile / ".config", current}) {
    fs::create_directories(folder);
    WriteFile(folder / "Bootrelay.settings", decoy_settings);
  }
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  WriteFile(profile / ".curlrc", "proxy = " + proxy_url + "\ninsecure\n");
  WriteFile(profile / ".netrc", "machine 127.0.0.1 login user password secret\n");
  // An OpenSSL configuration that, were it read, would fail every handshake with this server (its
  // key is ECDSA).
  WriteFile(profile / "openssl.cnf",
            "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
            "[defaults]\nSignatureAlgorithms = RSA+SHA256\n");
  const std::string ca = (*ca_dir_ / "ca.pem").string();
  e2e::SpawnOptions hostile;
  hostile.directory = current;
  hostile.environment = {"TV_SERVER_HOST=127.0.0.1", "TV_SERVER_PORT=" + std::to_string(decoy_port),
                      "TV_EXTRA_CA_FILE=" + ca, "SERVER_HOST=127.0.0.1",
                      "SERVER_PORT=" + std::to_string(decoy_port), "EXTRA_CA_FILE=" + ca,
                      "https_proxy=" + proxy_url, "HTTPS_PROXY=" + proxy_url,
                      "http_proxy=" + proxy_url, "ALL_PROXY=" + proxy_url,
                      "all_proxy=" + proxy_url, "SSL_CERT_FILE=" + ca,
                      "SSL_CERT_DIR=" + ca_dir_->string(), "CURL_CA_BUNDLE=" + ca,
                      "OPENSSL_CONF=" + (profile / "openssl.cnf").string(),
                      "SSLKEYLOGFILE=" + (profile / "tls-keys.log").string(),
                      "HOME=" + profile.string(),
                      "XDG_CONFIG_HOME=" + (profile / ".config").string()};

  Publish(kProgram);
  StartServer();
  EXPECT_EQ(RunBootrelay(hostile), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
  EXPECT_EQ(ReadFile(root_ / "decoy.log"), "") << "the decoy was asked";
  EXPECT_FALSE(fs::exists(profile / "tls-keys.log")) << "TLS secrets written where told";

  // The settings beside the program trust another CA: nothing in those places makes up for it.
  fs::remove(program_ / "relaymain_started.txt");
  PlaceProgram(kOldProgram, 1);
  TrustCa("other-ca.pem");
  fs::remove_all(program_ / "TRL");
  const std::string requests_before = ServerRequests();
  EXPECT_EQ(RunBootrelay(hostile), 255);
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kOldProgram);
  EXPECT_EQ(Count("4,42,16,4,0"), 1) << Log();
  EXPECT_FALSE(fs::exists(program_ / "relaymain_started.txt"));
  EXPECT_EQ(ServerRequests(), requests_before);
  EXPECT_EQ(ReadFile(root_ / "decoy.log"), "");
  EXPECT_FALSE(fs::exists(profile / "tls-keys.log"));
  EXPECT_TRUE(e2e::StopDevserver(&decoy));
}

// The fault matrix: one server, network, disk or machine fault per row. Whatever the row, nothing
// is lost: the old Relaymain.exe stays whole (or the new one is complete), no ".part" is left, a
// failed run ends with exit -1, its message, its failure event and the log's trailer and starts
// nothing; then a run against a healthy server completes. The receive time-out (10 s) is passed
// for real; the send time-out cannot be reached with the few bytes Bootrelay sends.
TEST_F(BootrelayEndToEnd, FaultMatrixLosesNothingAndARerunCompletes) {
  constexpr std::uint64_t kKiB = 1024;
  const std::string big_program = "#!/bin/sh\n" + std::string(256 * kKiB, '#') + "\n";
  std::string long_list;  // the program's line after 1500 lines of other files: about 150 KiB
  for (int i = 0; i < 1500; ++i) {
    long_list += FilesLine("library bytes", "lib/file" + std::to_string(i) + ".dll");
  }
  long_list += FilesLine(kProgram, "Relaymain.exe");
  e2e::SilentListener silent;
  ASSERT_NE(silent.port(), 0);

  std::vector<std::unique_ptr<e2e::TestMount>> mounts;  // a row's mounts, undone after its run
  const fs::path during_done = root_ / "during.done";   // made once a row's `during` is done

  struct Row {
    std::string name;
    std::vector<std::string> server;  // devserver options: faults, the certificate served
    // The failure event (or its start) found once in the log; "" for a run that succeeds, "-" for
    // a failure without a log to look at.
    std::string event;
    // After the server started; false when this machine cannot make the fault (the row is skipped).
    std::function<bool()> arrange = nullptr;
    e2e::SpawnOptions options = {};
    fs::path folder = "program";  // the program folder below the test's folder
    // Done once the server received its first request, while Bootrelay waits for the answer
    // (given with a delay until `during_done`).
    std::function<void()> during = nullptr;
    std::string_view message = kFailureLine;  // the first line of a failed run's output
    bool refused_in_the_handshake = false;    // the server saw no request
  };
  // A TLS failure: the status query fails before any request reaches the server.
  const auto handshake = [](std::string name, std::vector<std::string> server,
                            std::function<bool()> arrange = nullptr) {
    Row row{std::move(name), std::move(server), "4,42,16,4,0", std::move(arrange)};
    row.refused_in_the_handshake = true;
    return row;
  };
  const auto program = [](std::string fault) {
    return std::vector<std::string>{"--fault", "path=data/Relaymain.exe," + fault};
  };
  const auto status_query = [](std::string fault) {
    return std::vector<std::string>{"--fault", "path=/lgdwn/sts/Main," + fault};
  };
  const auto serve = [](std::string certificate) {
    return std::vector<std::string>{"--cert", (*ca_dir_ / certificate).string()};
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"3xx with a target, followed once", status_query("times=1,redirect=307"), ""},
      {"3xx with a target, without end", program("redirect=302"), "4,62,1,5,"},
      {"3xx without a target", program("status=302"), "4,62,1,5,302"},
      {"4xx for the program", program("status=404"), "4,62,1,5,404"},
      {"4xx for a list", {"--fault", "path=updFiles.dat,status=403"}, "4,62,1,5,403"},
      {"5xx for the program", program("status=500"), "4,62,1,5,500"},
      {"5xx for the status query", status_query("status=503"), "4,42,16,4,0"},
      {"truncated body", program("truncate=10"), "4,62,1,5,200"},
      {"truncated list", {"--fault", "path=updHeader.dat,truncate=5"}, "4,62,1,5,200"},
      {"one byte too many", program("extra=1"), "4,26,28,16,0"},
      {"Content-Length too short", program("length=" + std::to_string(kProgram.size() - 1)),
       "4,26,28,16,0"},
      {"Content-Length too long", program("length=" + std::to_string(kProgram.size() + 5)),
       "4,62,1,5,200"},
      // Accepted: the bytes still match the size and SHA-256 of the files list.
      {"no Content-Length", program("no-length"), ""},
      // Whether the status line arrives before the reset is up to the network stack.
      {"reset before the answer", program("reset"), "4,62,1,5,"},
      {"reset in the body", program("reset=5"), "4,62,1,5,"},
      {"accepts and never answers", {}, "4,42,16,4,0",
       [this, &silent]() { port_ = silent.port(); TrustCa("ca.pem"); return true; }},
      {"status query slower than the receive time-out", status_query("delay=12000"),
       "4,42,16,4,0"},
      {"program slower than the receive time-out", program("delay=12000"), "4,62,1,5,"},
      {"program stalls in its body", program("stall=5"), "4,62,1,5,"},
      handshake("untrusted CA", {}, [this]() { TrustCa("other-ca.pem"); return true; }),
      handshake("wrong host name", serve("wrong-host.pem")),
      handshake("expired certificate", serve("expired.pem")),
      handshake("certificate not yet valid", serve("not-yet-valid.pem")),
      {"disk full while the program is written", {}, "4,62,1,5,",
       [this, &big_program]() { Publish(big_program); return true; },
       e2e::SpawnOptions::WithFileSizeLimit(64 * kKiB)},
      {"disk full while a list is written", {}, "4,62,1,5,",
       [this, &long_list]() {
         Publish(kProgram, long_list, HeaderFor(long_list, 1501));
         return true;
       },
       e2e::SpawnOptions::WithFileSizeLimit(64 * kKiB)},
      // A list is decided from memory, so one beyond its bound is refused as it arrives.
      {"files list larger than a list may be", {}, "4,26,28,22,",
       [this]() {
         const std::string huge(bootrelay::kMaxFilesListBytes + 1, 'x');  // one line, no line end
         Publish(kProgram, huge, HeaderFor(huge, 1));
         return true;
       }},
      // The log ends where the disk did; the update goes on without it.
      {"disk full while the log is written", {}, "", nullptr,
       e2e::SpawnOptions::WithFileSizeLimit(256)},
      // Read-only for root too: no log can start, so nothing is asked or changed.
      {"read-only program folder", {}, "-",
       [this, &mounts]() {
         mounts.push_back(e2e::TestMount::ReadOnly(program_));
         return mounts.back()->mounted();
       },
       {}, "program", nullptr, "旧Torvane: 更新ログを開始できません。"},
      {"program folder removed during the run",
       status_query("times=1,delay=60000,until=" + during_done.string()), "-", nullptr,
       {}, "program", [this]() { fs::remove_all(program_); }},
      {"path with spaces and non-ASCII characters", {}, "", nullptr, {},
       fs::path("Program Files (x86)") / "Torvane ログ ü"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(program_);
    program_ = root_ / row.folder;
    fs::create_directories(program_);
    fs::copy_file(BOOTRELAY_BINARY, program_ / "Bootrelay");
    PlaceProgram(kOldProgram, 1);
    Publish(kProgram);
    StartServer(row.server);
    if (row.arrange && !row.arrange()) {
      std::cout << "[ SKIPPED  ] " << row.name << ": this machine cannot make the fault\n";
      mounts.clear();
      StopServer();
      continue;
    }

    const pid_t pid = Spawn({(program_ / "Bootrelay").string()}, root_ / "bootrelay.out",
                            root_ / "bootrelay.err", row.options);
    ASSERT_GT(pid, 0);
    if (row.during) {
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (ServerRequests().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
      }
      row.during();
      WriteFile(during_done, "");
    }
    const std::optional<int> exit_code = WaitFor(pid, 60s);
    const std::string err = ReadFile(root_ / "bootrelay.err");
    if (row.event.empty()) {
      EXPECT_EQ(exit_code, 0) << err;
      EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
      EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
      if (row.options.file_size_limit != 0) {
        EXPECT_FALSE(Log().ends_with(kTrailer)) << "the disk stopped the log";
      }
    } else {
      EXPECT_EQ(exit_code, 255);
      EXPECT_TRUE(err.starts_with(row.message)) << err;
      EXPECT_FALSE(fs::exists(program_ / "relaymain_started.txt"));
    }
    if (row.during) {
      EXPECT_FALSE(fs::exists(program_)) << "nothing made again in a removed folder";
    } else if (!row.event.empty()) {
      EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kOldProgram);
    }
    if ((!row.during && row.event == "-") || row.refused_in_the_handshake) {
      EXPECT_EQ(ServerRequests(), "");
    }
    if (!row.during && !row.event.empty() && row.event != "-") {
      const std::string log = Log();
      EXPECT_EQ(CountStartingWith(row.event), 1) << log;
      EXPECT_EQ(CountStartingWith("4,62,1,4,"), 1) << log;
      EXPECT_TRUE(log.ends_with(kTrailer)) << log;
    }
    if (fs::exists(program_)) {
      EXPECT_FALSE(PartFilesLeft());
    }
    mounts.clear();
    StopServer();

    // The same folder against a healthy server.
    if (!fs::exists(program_ / "Bootrelay")) {
      fs::create_directories(program_);
      fs::copy_file(BOOTRELAY_BINARY, program_ / "Bootrelay");
    }
    fs::remove(program_ / "relaymain_started.txt");
    Publish(kProgram);
    StartServer();
    EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
    EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
    EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
    EXPECT_FALSE(PartFilesLeft());
    StopServer();
  }
}

}  // namespace
