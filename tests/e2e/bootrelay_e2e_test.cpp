// What only the Linux build of Bootrelay shows or can be made to meet: its command line, its
// English reasons on stderr, the update lists' checks, a second stage that cannot start, and what
// another user, process or a swapped folder can do to a run. The scenarios both runners run are in
// bootrelay_e2e_scenarios.cpp; this test program runs them on Linux.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/process_posix.h"
#include "platform/process.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/bootrelay_fixture.h"
#include "tests/e2e/bootrelay_support.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/runner.h"
#include "tests/e2e/silent_listener.h"
#include "tests/e2e/spawn.h"

namespace e2e {
namespace {

// The second stage: records that it ran, and in which folder.
constexpr std::string_view kProgram = kLinuxProgram;
constexpr std::string_view kOldProgram = kLinuxOldProgram;

using platform::testing::ReadFile;
using platform::testing::Sha256Of;
using platform::testing::WriteFile;

INSTANTIATE_TEST_SUITE_P(, BootrelayEndToEnd, ::testing::Values(RunnerKind::kLinux), RunnerName);
// What the release publisher writes, devserver serves and Bootrelay accepts as it stands.
TEST_P(BootrelayEndToEnd, ReleasePublishedByMkupdateIsDownloadedAndStarted) {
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
TEST_P(BootrelayEndToEnd, HelpAndVersionAnswerWithoutARun) {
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
TEST_P(BootrelayEndToEnd, UnreadableSettingsAreExplainedAfterTheMessage) {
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

TEST_P(BootrelayEndToEnd, ReadOnlyProgramIsReplaced) {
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

TEST_P(BootrelayEndToEnd, ServedBytesThatDoNotMatchTheListAreRejected) {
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

TEST_P(BootrelayEndToEnd, TokenChangedDuringTheStepFails) {
  Publish(kProgram);
  PlaceProgram(kProgram, kProgramTime);
  StartServer({"--token-change-after", "1", "--next-token", "REL0002"});
  ExpectFailedRunKeepsOldProgram(kProgram);
  EXPECT_EQ(Count("2,42,16,1,0"), 2);
  EXPECT_EQ(Count("2,62,1,3,0"), 1);
}

// Each failure to reach the server says why on stderr after the Japanese line: the server, what
// failed and the library's reason, or the settings file's line for a CA file that cannot serve.
TEST_P(BootrelayEndToEnd, FailuresToReachTheServerSayWhy) {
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
       settings_text("127.0.0.1", port_, runner().Ca() / "other-ca.pem"),
       {server + "the status query: WinHttpSendRequest failed [12175] SSL certificate problem: ",
        " (extra CA file " + (runner().Ca() / "other-ca.pem").string() + ")"},
       {"4,62,1,4,12175"}},
      {"a host that does not resolve",
       settings_text("update.torvane.invalid", 443, runner().Ca() / "ca.pem"),
       {"update server update.torvane.invalid:443: the status query: WinHttpSendRequest failed "
        "[12007] ",
        "update.torvane.invalid"},
       {"4,62,1,4,12007"}},
      {"a closed port",
       settings_text("127.0.0.1", closed_port, runner().Ca() / "ca.pem"),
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

TEST_P(BootrelayEndToEnd, UpdateListsThatFailTheirChecksStopTheUpdate) {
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

TEST_P(BootrelayEndToEnd, ProgramThatCannotBeStartedFailsTheRun) {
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

TEST_P(BootrelayEndToEnd, RunningSecondStageMeansNothingIsDone) {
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
TEST_P(BootrelayEndToEnd, TempSwappedForALinkAfterTheStartCheckSteersNothing) {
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
TEST_P(BootrelayEndToEnd, WhatAnotherUserPlantsStopsNothing) {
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

// Bootrelay runs elevated, so nothing another user or process controls may choose its server, its
// proxy or what it trusts. Every such place names a second server that serves another program:
// the environment (the build's variable names, proxies, libcurl's and OpenSSL's CA, key log and
// configuration variables), the profile (HOME and XDG_CONFIG_HOME with a settings file, .curlrc
// and .netrc) and the current folder (a settings file of the program's own name). Bootrelay still
// asks only the server of the settings file beside it, writes no TLS secrets, and still refuses a
// certificate that file does not trust.
TEST_P(BootrelayEndToEnd, NoSettingComesFromTheEnvironmentTheProfileOrTheCurrentFolder) {
  constexpr std::string_view kDecoyProgram = "#!/bin/sh\necho decoy > relaymain_started.txt\n";
  const fs::path decoy_release = root_ / "decoy";
  fs::create_directories(decoy_release / "data");
  WriteFile(decoy_release / "data" / "Relaymain.exe", kDecoyProgram);
  const std::string decoy_files = FilesLine(kDecoyProgram, "Relaymain.exe");
  WriteFile(decoy_release / "updFiles.dat", decoy_files);
  WriteFile(decoy_release / "updHeader.dat", HeaderFor(decoy_files, 1));
  pid_t decoy = -1;
  const int decoy_port = e2e::StartDevserver(
      {"--cert", (runner().Ca() / "server.pem").string(), "--key",
       (runner().Ca() / "server.key").string(), "--root", decoy_release.string()},
      root_ / "decoy.out", root_ / "decoy.log", &decoy);
  ASSERT_NE(decoy_port, 0);
  e2e::SilentListener proxy;
  ASSERT_NE(proxy.port(), 0);

  const std::string decoy_settings =
      "server_host = 127.0.0.1\nserver_port = " + std::to_string(decoy_port) +
      "\nextra_ca_file = " + (runner().Ca() / "ca.pem").string() + "\n";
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
  const std::string ca = (runner().Ca() / "ca.pem").string();
  e2e::SpawnOptions hostile;
  hostile.directory = current;
  hostile.environment = {"TV_SERVER_HOST=127.0.0.1",
                         "TV_SERVER_PORT=" + std::to_string(decoy_port),
                         "TV_EXTRA_CA_FILE=" + ca,
                         "SERVER_HOST=127.0.0.1",
                         "SERVER_PORT=" + std::to_string(decoy_port),
                         "EXTRA_CA_FILE=" + ca,
                         "https_proxy=" + proxy_url,
                         "HTTPS_PROXY=" + proxy_url,
                         "http_proxy=" + proxy_url,
                         "ALL_PROXY=" + proxy_url,
                         "all_proxy=" + proxy_url,
                         "SSL_CERT_FILE=" + ca,
                         "SSL_CERT_DIR=" + runner().Ca().string(),
                         "CURL_CA_BUNDLE=" + ca,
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

}  // namespace
}  // namespace e2e
