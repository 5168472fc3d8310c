// What Bootrelay does on Linux and as Bootrelay.exe under Wine alike; each test program runs these
// with its runner (INSTANTIATE_TEST_SUITE_P in bootrelay_e2e_test.cpp and
// bootrelay_wine_e2e_test.cpp). Where Wine's behaviour or what a runner can observe differs, the
// row or branch says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootrelay/update/update_lists.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/bootrelay_fixture.h"
#include "tests/e2e/bootrelay_support.h"
#include "tests/e2e/signed_release.h"
#include "tests/e2e/silent_listener.h"
#include "tests/e2e/test_mount.h"

namespace e2e {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

TEST_P(BootrelayEndToEnd, MissingProgramIsDownloadedCheckedAndStarted) {
  Publish(program_bytes_);
  StartServer();
  EXPECT_EQ(RunBootrelay(), 0) << Err();

  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  platform::FileInfo info;
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(program_ / "Relaymain.exe", &info, &error));
  EXPECT_EQ(info.last_write_time, kProgramTime);
  // Started with the program folder as its current directory.
  ASSERT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", StartLimit()));
  const std::string started = ReadFile(program_ / "relaymain_started.txt");
  if (OnWine()) {
    EXPECT_EQ(started, WinePath(program_) + "\n");
  } else {
    EXPECT_EQ(fs::path(started.substr(0, program_.string().size())), program_);
  }
  EXPECT_FALSE(PartFilesLeft());
  EXPECT_EQ(Shown(), "");

  const std::string log = Log();
  EXPECT_TRUE(log.starts_with("# Start Version  1. 1. 9 [rev:513]\n# Format=1\n")) << log;
  EXPECT_EQ(Count("2,62,1,1,0"), 1);
  EXPECT_EQ(Count("2,62,1,2,0"), 1);
  EXPECT_EQ(Count("2,62,1,6,0"), 1);
  EXPECT_EQ(Count("2,42,16,1,0"), 2);
  EXPECT_TRUE(log.ends_with(kTrailer)) << log;
  EXPECT_TRUE(fs::exists(program_ / "TEMP" / "updHeader_Main.dat"));
  EXPECT_TRUE(fs::exists(program_ / "TEMP" / "updFiles_Main.dat"));
  if (OnLinux()) {
    EXPECT_NE(ServerRequests().find("GET /lgdwn/fdl/Main/REL0001/data/Relaymain.exe"),
              std::string::npos);
  }
}

// A front end that redirects (the status query with 307, a list and the program with 302 or 301)
// costs the update nothing: each redirect is followed once to the same server. Under Wine,
// WinHTTP follows the status query's 307 and a download's 302.
TEST_P(BootrelayEndToEnd, RedirectsAreFollowed) {
  struct Redirect {
    std::string path;
    std::string status;
    bool on_linux;
    bool on_wine;
  };
  const Redirect redirects[] = {
      {"/lgdwn/sts/Main", "307", true, true},
      {"updFiles.dat", "302", true, false},
      {"data/Relaymain.exe", "301", true, false},
      {"data/Relaymain.exe", "302", false, true},
  };
  std::vector<std::string> faults;
  std::vector<std::string> redirected;
  for (const Redirect& redirect : redirects) {
    if (OnWine() ? !redirect.on_wine : !redirect.on_linux) continue;
    faults.insert(faults.end(),
                  {"--fault", "path=" + redirect.path + ",times=1,redirect=" + redirect.status});
    redirected.push_back(redirect.path);
  }
  Publish(program_bytes_);
  StartServer(faults);
  EXPECT_EQ(RunBootrelay(), 0) << Err();
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  if (OnWine()) {
    EXPECT_EQ(Shown(), "");
  } else {
    const std::string requests = ServerRequests();
    for (const std::string& path : redirected) {
      SCOPED_TRACE(path);
      EXPECT_NE(requests.find(path + " fault"), std::string::npos) << requests;
    }
  }
}

// The status token is opaque: one that is no valid Windows file name and holds a '%' reaches the
// server as the same path segment (the server log shows the decoded path); WinHTTP's own escaping
// leaves the path as Bootrelay built it.
TEST_P(BootrelayEndToEnd, OpaqueTokenReachesTheServerUnchanged) {
  Publish(program_bytes_);
  StartServer({"--token", "2024-01-01T10:00*CON%41."});
  EXPECT_EQ(RunBootrelay(), 0) << Err();
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  const std::string requests = ServerRequests();
  EXPECT_NE(requests.find("GET /lgdwn/fdl/Main/2024-01-01T10:00*CON%41./data/Relaymain.exe"),
            std::string::npos)
      << requests;
}

TEST_P(BootrelayEndToEnd, CurrentProgramIsStartedWithoutDownload) {
  Publish(program_bytes_);
  PlaceProgram(program_bytes_, kProgramTime);
  StartServer();
  EXPECT_EQ(RunBootrelay(), 0) << Err();

  EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", StartLimit()));
  EXPECT_EQ(Count("2,62,1,3,0"), 1);
  EXPECT_EQ(Count("2,62,1,2,0"), 0);
  if (OnLinux()) {
    EXPECT_EQ(Count("2,26,28,1,0"), 2);  // the two lists only
    EXPECT_EQ(Count("2,42,16,1,0"), 2);  // both status queries
  }
  EXPECT_EQ(Count("2,62,1,6,0"), 1);
  const std::string requests = ServerRequests();
  EXPECT_EQ(requests.find("data/Relaymain.exe"), std::string::npos) << requests;
  if (OnLinux()) {
    std::istringstream lines(requests);
    int status_queries = 0;
    for (std::string line; std::getline(lines, line);) {
      status_queries += line.find("POST /lgdwn/sts/Main") != std::string::npos;
    }
    EXPECT_EQ(status_queries, 2);
  }
}

TEST_P(BootrelayEndToEnd, LogThatCannotStartShowsItsMessage) {
  Publish(program_bytes_);
  StartServer();
  WriteFile(program_ / "TRL", "a file where the log folder belongs");
  EXPECT_EQ(RunBootrelay(), 255);
  EXPECT_EQ(Shown(), OnWine() ? "旧Torvane|更新ログを開始できません。\n"
                              : "旧Torvane: 更新ログを開始できません。\n"
                                "the diagnostic log cannot be started in the TRL folder beside "
                                "the program\n");
  EXPECT_EQ(ServerRequests(), "");
  EXPECT_FALSE(fs::exists(program_ / "Relaymain.exe"));
}

TEST_P(BootrelayEndToEnd, SecondInstanceIsRefusedWhileTheFirstRuns) {
  Publish(program_bytes_);
  // The first run waits for its first answer, holding its lock, until the second has ended.
  const fs::path second_ended = root_ / "second.ended";
  StartServer({"--fault",
               "path=/lgdwn/sts/Main,times=1,delay=" + std::string(OnWine() ? "120000" : "60000") +
                   ",until=" + second_ended.string()});
  if (OnWine()) StartAnsweringBoxes();
  const pid_t first = StartBootrelay("first");
  ASSERT_GT(first, 0);
  if (OnWine()) {
    const pid_t probe =
        runner().Start({WineTestHelper().string(), "wait-lock", "Global\\Bootrelay", "30"},
                       root_ / "probe.out", root_ / "probe.err");
    ASSERT_EQ(WaitFor(probe, 60s), 0) << "the first run never held its lock";
  } else {
    bool held = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!held && std::chrono::steady_clock::now() < end) {
      platform::Error error;
      ASSERT_TRUE(
          platform::SystemProcessServices().NamedLockExists(u"Global\\Bootrelay", &held, &error));
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(held);
  }
  const pid_t second = StartBootrelay("second");
  EXPECT_EQ(second > 0 ? WaitFor(second, 60s) : std::nullopt, 255);
  WriteFile(second_ended, "");
  if (OnLinux()) {
    EXPECT_EQ(ReadFile(root_ / "second.err"), "");
  }
  EXPECT_EQ(WaitFor(first, OnWine() ? 120s : 90s), 0) << ReadFile(root_ / "first.err");
  if (OnWine()) {
    StopAnsweringBoxes();
    EXPECT_EQ(ReadFile(root_ / "boxes.txt"), "") << "neither run shows a message";
  }
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  EXPECT_EQ(Count("2,62,1,1,0"), 1) << "only the first run wrote a block";
}

// A PC whose settings name an update key installs a release that `mkupdate sign` signed with it,
// and keeps its state; every refusal (another key, an older release, an expired signature for a
// clock set back, another release's token, a missing or truncated signature) keeps the old
// program whole and unstarted, with its event, and asks for no files list.
TEST_P(BootrelayEndToEnd, SignedReleasesInstallAndEveryRefusalKeepsTheOldProgram) {
  ReleaseSigner signer(root_);
  const std::string other_key = signer.MakeKey("other.key");
  const std::string key = signer.MakeKey("release.key");
  ASSERT_FALSE(key.empty() || other_key.empty()) << signer.Failure();
  const auto start_server_trusting = [&](const std::string& update_key,
                                         const std::vector<std::string>& options = {}) {
    StartServer(options);
    std::ofstream(program_ / "Bootrelay.settings", std::ios::app)
        << "update_keys = " << update_key << "\n";
  };

  ASSERT_TRUE(signer.PublishSigned(program_bytes_, release_, "release.key", 20))
      << signer.Failure();
  start_server_trusting(key);
  EXPECT_EQ(RunBootrelay(), 0) << Err();
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  if (OnLinux()) {
    EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", StartLimit()));
    EXPECT_NE(ServerRequests().find("/lgdwn/fdl/Main/REL0001/updHeader.dat.sig"),
              std::string::npos);
  }
  EXPECT_EQ(Count("2,42,21,12,20"), 1) << Log();
  const std::string accepted = ReadFile(program_ / "Bootrelay.updstate");
  EXPECT_TRUE(accepted.starts_with("tvstate1 key=")) << accepted;
  StopServer();

  // A state that saw a signature signed after this one expires: the PC's clock was set back, and
  // the expired signature stays refused.
  std::string clock_set_back = accepted;
  const std::size_t signed_at = clock_set_back.find(" signed=") + 8;
  clock_set_back.replace(signed_at, clock_set_back.find(' ', signed_at) - signed_at,
                         std::to_string(std::time(nullptr) + 100 * 86400));
  struct Row {
    const char* name;
    std::uint64_t counter;
    std::string trusted;
    std::vector<std::string> server;
    std::string state;
    std::string event;   // its start, found once in the log
    std::string reason;  // Linux: in the English line on stderr
    bool signature_served = true;
    bool wine = true;  // also run under Wine
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"another key", 20, other_key, {}, accepted, "4,42,21,4,", "key that is not trusted"},
      {"an older release after a newer one", 19, key, {}, accepted, "4,42,21,8,19",
       "older than a release accepted before"},
      {"expired for a clock set back", 20, key, {}, clock_set_back, "4,42,21,9,",
       "the signature expired"},
      {"another release's token", 20, key, {"--token", "REL0002"}, accepted, "4,42,21,7,0",
       "another release token"},
      {"no signature", 20, key, {}, accepted, "4,42,21,2,404", "updHeader.dat.sig", false},
      {"a truncated signature", 20, key, {"--fault", "path=updHeader.dat.sig,truncate=40"},
       accepted, "4,42,21,2,200", "updHeader.dat.sig", true, false},
  };
  // clang-format on
  for (const Row& row : rows) {
    if (OnWine() && !row.wine) continue;
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(signer.PublishSigned(program_bytes_, release_, "release.key", row.counter))
        << signer.Failure();
    if (!row.signature_served) fs::remove(release_ / "updHeader.dat.sig");
    WriteFile(program_ / "Bootrelay.updstate", row.state);
    PlaceProgram(old_program_, 1);
    fs::remove(program_ / "relaymain_started.txt");
    fs::remove_all(program_ / "TRL");
    start_server_trusting(row.trusted, row.server);
    if (OnWine()) {
      ExpectFailedRunKeepsOldProgram();
    } else {
      EXPECT_EQ(RunBootrelay(), 255);
      const std::string err = Err();
      EXPECT_TRUE(err.starts_with(kFailureLine)) << err;
      EXPECT_NE(err.find(row.reason), std::string::npos) << err;
      EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), old_program_);
      EXPECT_FALSE(fs::exists(program_ / "relaymain_started.txt"));
    }
    EXPECT_EQ(CountStartingWith(row.event), 1) << Log();
    EXPECT_EQ(ServerRequests().find("updFiles.dat"), std::string::npos) << "asked before the check";
    StopServer();
  }
}

// The fault matrix: one server, network, disk or machine fault per row. Whatever the row, nothing
// is lost: the old Relaymain.exe stays whole (or the new one is complete), no ".part" is left, a
// failed run ends with exit -1, its message, its failure event and the log's trailer and starts
// nothing; then a run against a healthy server completes. The receive time-out (10 s) is passed
// for real; the send time-out cannot be reached with the few bytes Bootrelay sends.
//
// Wine runs the rows that its WinHTTP meets as Windows would, in one program folder, and the
// healthy run once after the last; the rows of the machine's faults (disk, mounts, a listener
// that never answers) are Linux's.
TEST_P(BootrelayEndToEnd, FaultMatrixLosesNothingAndARerunCompletes) {
  constexpr std::uint64_t kKiB = 1024;
  const std::string big_program = "#!/bin/sh\n" + std::string(256 * kKiB, '#') + "\n";
  std::string long_list;  // the program's line after 1500 lines of other files: about 150 KiB
  for (int i = 0; i < 1500; ++i) {
    long_list += FilesLine("library bytes", "lib/file" + std::to_string(i) + ".dll");
  }
  long_list += FilesLine(program_bytes_, "Relaymain.exe");
  SilentListener silent;
  if (OnLinux()) {
    ASSERT_NE(silent.port(), 0);
  }

  std::vector<std::unique_ptr<TestMount>> mounts;      // a row's mounts, undone after its run
  const fs::path during_done = root_ / "during.done";  // made once a row's `during` is done

  struct Row {
    std::string name;
    std::vector<std::string> server;  // devserver options: faults, the certificate served
    // Linux: the failure event (or its start) found once in the log; "" for a run that succeeds,
    // "-" for a failure without a log to look at; nullopt: not a Linux row.
    std::optional<std::string> event;
    // Wine: the failure event found once in the log; "" where Wine's event is not Windows' own;
    // nullopt: not a Wine row.
    std::optional<std::string> wine_event = std::nullopt;
    // After the server started; false when this machine cannot make the fault (the row is skipped).
    std::function<bool()> arrange = nullptr;
    SpawnOptions options = {};
    fs::path folder = "program";  // the program folder below the test's folder
    // Done once the server received its first request, while Bootrelay waits for the answer
    // (given with a delay until `during_done`).
    std::function<void()> during = nullptr;
    std::string_view message = kFailureLine;           // the first line of a failed run's output
    bool refused_in_the_handshake = false;             // the server saw no request
    std::optional<std::string> listed = std::nullopt;  // the program's bytes in the files list
  };
  // A row that both runners run, with Windows' event where it is Wine's too.
  const auto both = [](std::string name, std::vector<std::string> server, std::string event,
                       std::optional<std::string> wine_event = std::nullopt) {
    Row row{std::move(name), std::move(server), event};
    row.wine_event = wine_event.value_or(event);
    return row;
  };
  // A TLS failure: the status query fails before any request reaches the server.
  const auto handshake = [](std::string name, std::vector<std::string> server,
                            std::function<bool()> arrange = nullptr, bool wine = false) {
    Row row{std::move(name), std::move(server), "4,42,16,4,0", std::nullopt, std::move(arrange)};
    if (wine) row.wine_event = "4,42,16,4,0";
    row.refused_in_the_handshake = true;
    return row;
  };
  const auto program = [](std::string fault) {
    return std::vector<std::string>{"--fault", "path=data/Relaymain.exe," + fault};
  };
  const auto status_query = [](std::string fault) {
    return std::vector<std::string>{"--fault", "path=/lgdwn/sts/Main," + fault};
  };
  const auto serve = [this](std::string certificate) {
    return std::vector<std::string>{"--cert", (runner().Ca() / certificate).string()};
  };
  Row hash_mismatch{"a hash mismatch", {}, std::nullopt, "4,26,28,17,0"};
  hash_mismatch.listed = std::string(program_bytes_.size(), '#');  // on Linux: its own test
  // clang-format off
  const std::vector<Row> rows = {
      hash_mismatch,
      {"3xx with a target, followed once", status_query("times=1,redirect=307"), ""},
      {"3xx with a target, without end", program("redirect=302"), "4,62,1,5,"},
      // Wine's WinHTTP fails this answer itself (12150, no Location); Windows hands it over.
      both("3xx without a target", program("status=302"), "4,62,1,5,302", ""),
      both("4xx for the program", program("status=404"), "4,62,1,5,404"),
      both("4xx for a list", {"--fault", "path=updFiles.dat,status=403"}, "4,62,1,5,403"),
      both("5xx for the program", program("status=500"), "4,62,1,5,500"),
      both("5xx for the status query", status_query("status=503"), "4,42,16,4,0"),
      both("truncated body", program("truncate=10"), "4,62,1,5,200"),
      {"truncated list", {"--fault", "path=updHeader.dat,truncate=5"}, "4,62,1,5,200"},
      both("one byte too many", program("extra=1"), "4,26,28,16,0"),
      {"Content-Length too short", program("length=" + std::to_string(program_bytes_.size() - 1)),
       "4,26,28,16,0"},
      both("Content-Length too long",
           program("length=" + std::to_string(program_bytes_.size() + 5)), "4,62,1,5,200"),
      // Accepted: the bytes still match the size and SHA-256 of the files list.
      {"no Content-Length", program("no-length"), ""},
      // Whether the status line arrives before the reset is up to the network stack.
      {"reset before the answer", program("reset"), "4,62,1,5,"},
      both("reset in the body", program("reset=5"), "4,62,1,5,", "4,62,1,5,200"),
      {"accepts and never answers", {}, "4,42,16,4,0", std::nullopt,
       [this, &silent]() { port_ = silent.port(); TrustCa("ca.pem"); return true; }},
      {"status query slower than the receive time-out", status_query("delay=12000"),
       "4,42,16,4,0"},
      {"program slower than the receive time-out", program("delay=12000"), "4,62,1,5,"},
      {"program stalls in its body", program("stall=5"), "4,62,1,5,"},
      // Under Wine: UntrustedCertificateIsRefused.
      handshake("untrusted CA", {}, [this]() { TrustCa("other-ca.pem"); return true; }),
      handshake("wrong host name", serve("wrong-host.pem"), nullptr, true),
      handshake("expired certificate", serve("expired.pem"), nullptr, true),
      handshake("certificate not yet valid", serve("not-yet-valid.pem")),
      {"disk full while the program is written", {}, "4,62,1,5,", std::nullopt,
       [this, &big_program]() { Publish(big_program); return true; },
       SpawnOptions::WithFileSizeLimit(64 * kKiB)},
      {"disk full while a list is written", {}, "4,62,1,5,", std::nullopt,
       [this, &long_list]() {
         Publish(program_bytes_, long_list, HeaderFor(long_list, 1501));
         return true;
       },
       SpawnOptions::WithFileSizeLimit(64 * kKiB)},
      // A list is decided from memory, so one beyond its bound is refused as it arrives.
      {"files list larger than a list may be", {}, "4,26,28,22,", std::nullopt,
       [this]() {
         const std::string huge(bootrelay::kMaxFilesListBytes + 1, 'x');  // one line, no line end
         Publish(program_bytes_, huge, HeaderFor(huge, 1));
         return true;
       }},
      // The log ends where the disk did; the update goes on without it.
      {"disk full while the log is written", {}, "", std::nullopt, nullptr,
       SpawnOptions::WithFileSizeLimit(256)},
      // Read-only for root too: no log can start, so nothing is asked or changed.
      {"read-only program folder", {}, "-", std::nullopt,
       [this, &mounts]() {
         mounts.push_back(TestMount::ReadOnly(program_));
         return mounts.back()->mounted();
       },
       {}, "program", nullptr, "旧Torvane: 更新ログを開始できません。"},
      {"program folder removed during the run",
       status_query("times=1,delay=60000,until=" + during_done.string()), "-", std::nullopt,
       nullptr, {}, "program", [this]() { fs::remove_all(program_); }},
      {"path with spaces and non-ASCII characters", {}, "", std::nullopt, nullptr, {},
       fs::path("Program Files (x86)") / "Torvane ログ ü"},
  };
  // clang-format on
  for (const Row& row : rows) {
    if (!(OnWine() ? row.wine_event : row.event)) continue;
    SCOPED_TRACE(row.name);
    if (OnWine()) {
      Publish(program_bytes_, FilesLine("library bytes", "lib/a.dll") +
                                  FilesLine(row.listed.value_or(program_bytes_), "Relaymain.exe"));
      PlaceProgram(old_program_, 1);
      fs::remove_all(program_ / "TRL");
      StartServer(row.server);
      ExpectFailedRunKeepsOldProgram();
      if (!row.wine_event->empty()) {
        EXPECT_EQ(Count(*row.wine_event), 1) << Log();
      }
      StopServer();
      continue;
    }

    const std::string& event = *row.event;
    fs::remove_all(program_);
    NewProgramFolder(root_ / row.folder);
    PlaceProgram(old_program_, 1);
    Publish(program_bytes_);
    StartServer(row.server);
    if (row.arrange && !row.arrange()) {
      std::cout << "[ SKIPPED  ] " << row.name << ": this machine cannot make the fault\n";
      mounts.clear();
      StopServer();
      continue;
    }

    const pid_t pid = StartBootrelay("bootrelay", row.options);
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
    const std::string err = Err();
    if (event.empty()) {
      EXPECT_EQ(exit_code, 0) << err;
      EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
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
    } else if (!event.empty()) {
      EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), old_program_);
    }
    if ((!row.during && event == "-") || row.refused_in_the_handshake) {
      EXPECT_EQ(ServerRequests(), "");
    }
    if (!row.during && !event.empty() && event != "-") {
      const std::string log = Log();
      EXPECT_EQ(CountStartingWith(event), 1) << log;
      EXPECT_EQ(CountStartingWith("4,62,1,4,"), 1) << log;
      EXPECT_TRUE(log.ends_with(kTrailer)) << log;
    }
    if (fs::exists(program_)) {
      EXPECT_FALSE(PartFilesLeft());
    }
    mounts.clear();
    StopServer();

    // The same folder against a healthy server.
    if (!fs::exists(bootrelay_)) NewProgramFolder(program_);
    fs::remove(program_ / "relaymain_started.txt");
    Publish(program_bytes_);
    StartServer();
    EXPECT_EQ(RunBootrelay(), 0) << Err();
    EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
    EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 10s));
    EXPECT_FALSE(PartFilesLeft());
    StopServer();
  }

  if (OnWine()) {
    Publish(program_bytes_);
    StartServer();
    EXPECT_EQ(RunBootrelay(), 0) << Err();
    EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
    EXPECT_TRUE(fs::exists(program_ / "relaymain_started.txt"));
    EXPECT_FALSE(PartFilesLeft());
  }
}

}  // namespace
}  // namespace e2e
