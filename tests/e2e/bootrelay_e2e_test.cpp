// Runs the real Bootrelay executable, copied into a temporary program folder, against devserver.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/e2e_support.h"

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

// A loopback port that nothing listens on: one the system just gave out and took back.
int ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class BootrelayEndToEnd : public e2e::TestWithThrowawayCa {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bootrelay-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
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
    const std::string files_text =
        files.value_or(FilesLine("library bytes", "lib/a.dll") + FilesLine(program, "Relaymain.exe"));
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
  std::optional<int> RunBootrelay() {
    const pid_t pid =
        Spawn({(program_ / "Bootrelay").string()}, root_ / "bootrelay.out", root_ / "bootrelay.err");
    if (pid <= 0) return std::nullopt;
    return WaitFor(pid, 60s);
  }

  std::string Log() {
    if (!fs::exists(program_ / "TRL")) return "";
    for (const auto& entry : fs::directory_iterator(program_ / "TRL")) {
      if (entry.path().extension() == ".trl") return ReadFile(entry.path());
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
  EXPECT_EQ(CountStartingWith("4,62,1,4,"), 1) << Log();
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
  EXPECT_EQ(fs::path(ReadFile(program_ / "relaymain_started.txt").substr(0, program_.string().size())),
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

TEST_F(BootrelayEndToEnd, DownloadFaultsKeepTheOldProgram) {
  const std::string size = std::to_string(kProgram.size());
  struct Case {
    const char* name;
    std::vector<std::string> server_options;
    std::string expected_event;  // the failure event (or its start) of the download or the step
  };
  const std::vector<Case> cases = {
      {"status 404", {"--fault", "path=data/Relaymain.exe,status=404"}, "4,62,1,5,404"},
      {"status 500", {"--fault", "path=data/Relaymain.exe,status=500"}, "4,62,1,5,500"},
      {"status query refused", {"--fault", "path=/lgdwn/sts/Main,status=503"}, "4,42,16,4,0"},
      {"truncated body", {"--fault", "path=data/Relaymain.exe,truncate=10"}, "4,62,1,5,200"},
      // Whether the status line arrives before the reset is up to the network stack.
      {"connection reset", {"--fault", "path=data/Relaymain.exe,reset=5"}, "4,62,1,5,"},
      {"one byte too many", {"--fault", "path=data/Relaymain.exe,extra=1"}, "4,26,28,16,0"},
      {"Content-Length too short",
       {"--fault", "path=data/Relaymain.exe,length=" + std::to_string(kProgram.size() - 1)},
       "4,26,28,16,0"},
      {"Content-Length too long",
       {"--fault", "path=data/Relaymain.exe,length=" + std::to_string(kProgram.size() + 5)},
       "4,62,1,5,200"},
      {"list download refused", {"--fault", "path=updFiles.dat,status=404"}, "4,62,1,5,404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(kProgram);
    PlaceProgram(kOldProgram, 1);
    fs::remove_all(program_ / "TRL");
    StartServer(c.server_options);
    ExpectFailedRunKeepsOldProgram();
    EXPECT_EQ(CountStartingWith(c.expected_event), 1) << Log();
    StopServer();
  }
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

TEST_F(BootrelayEndToEnd, UntrustedCertificateIsRefused) {
  Publish(kProgram);
  PlaceProgram(kOldProgram, 1);
  StartServer();
  TrustCa("other-ca.pem");
  ExpectFailedRunKeepsOldProgram();
  EXPECT_EQ(Count("4,42,16,4,0"), 1);
  EXPECT_EQ(ServerRequests().find("POST"), std::string::npos);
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
  // A port that was just free: bound, then closed.
  const int closed_port = ClosedLoopbackPort();
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> detail_parts;  // in this order, on the line after the message
  };
  auto settings_text = [&](const std::string& host, int port, const fs::path& ca) {
    return "server_host = " + host + "\nserver_port = " + std::to_string(port) +
           "\nextra_ca_file = " + ca.string() + "\n";
  };
  const Case cases[] = {
      {"a CA that signed nothing of the server's", settings_text("127.0.0.1", port_, *ca_dir_ / "other-ca.pem"),
       {server + "the status query: WinHttpSendRequest failed [12175] SSL certificate problem: ",
        " (extra CA file " + (*ca_dir_ / "other-ca.pem").string() + ")"}},
      {"a host that does not resolve",
       settings_text("update.torvane.invalid", 443, *ca_dir_ / "ca.pem"),
       {"update server update.torvane.invalid:443: the status query: WinHttpSendRequest failed "
        "[12007] ",
        "update.torvane.invalid"}},
      {"a closed port", settings_text("127.0.0.1", closed_port, *ca_dir_ / "ca.pem"),
       {"update server 127.0.0.1:" + std::to_string(closed_port) +
            ": the status query: WinHttpSendRequest failed [12029] Failed to connect to 127.0.0.1 "
            "port " + std::to_string(closed_port)}},
      {"a CA file that does not exist", settings_text("127.0.0.1", port_, root_ / "nope.pem"),
       {"settings file " + settings + ": line 3: extra_ca_file " + (root_ / "nope.pem").string() +
        ": No such file or directory"}},
      {"a CA path that is a folder", settings_text("127.0.0.1", port_, root_ / "ca-folder"),
       {"settings file " + settings + ": line 3: extra_ca_file " + (root_ / "ca-folder").string() +
        ": is a folder"}},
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
    EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kOldProgram);
  }
  EXPECT_EQ(ServerRequests().find("POST"), std::string::npos);
}

// The receive timeout is 10 s; a server that answers later makes the run fail, and the run ends.
TEST_F(BootrelayEndToEnd, SilentServerEndsTheRunAtTheTimeout) {
  Publish(kProgram);
  PlaceProgram(kOldProgram, 1);
  StartServer({"--fault", "path=/lgdwn/sts/Main,delay=14000"});
  ExpectFailedRunKeepsOldProgram();
  EXPECT_EQ(Count("4,42,16,4,0"), 1);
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

TEST_F(BootrelayEndToEnd, SecondInstanceIsRefusedWhileTheFirstRuns) {
  Publish(kProgram);
  // The first run waits 3 s for its first answer, holding its lock meanwhile.
  StartServer({"--fault", "path=/lgdwn/sts/Main,times=1,delay=3000"});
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
  EXPECT_EQ(ReadFile(root_ / "bootrelay.err"), "");
  EXPECT_EQ(WaitFor(first, 60s), 0) << ReadFile(root_ / "first.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), kProgram);
  EXPECT_EQ(Count("2,62,1,1,0"), 1);  // only the first run wrote a block
}

}  // namespace
