// Runs the Windows Bootrelay.exe (x86_64 build) under Wine, copied into a temporary program folder,
// against devserver on Linux over loopback. The run's Wine prefix is made for this test program
// and removed after it (scripts/wine-prefix.sh); its machine root store trusts the test CA, as an
// administrator would install one. The second stage is the stand-in program built for Windows.
//
// Needs the windows-x86_64 build (TV_WINDOWS_BUILD_DIR, default build/windows-x86_64 of this
// source tree); without it every test skips.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/signed_release.h"
#include "tests/e2e/wine_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::AppearsWithin;
using e2e::FilesLine;
using e2e::HeaderFor;
using e2e::kProgramTime;
using e2e::kTrailer;
using e2e::WinePath;
using e2e::WaitFor;
using platform::testing::ReadFile;
using platform::testing::Sha256Of;
using platform::testing::WriteFile;

constexpr std::string_view kFailureBox =
    "旧Torvane|Relaymain.exeの更新または起動に失敗しました。\n";

struct WindowsBuild {
  fs::path bootrelay;
  fs::path standin;
  fs::path helper;
};

std::optional<WindowsBuild> FindWindowsBuild() {
  const fs::path dir = e2e::WindowsBuildDir();
  WindowsBuild build{dir / "bootrelay" / "Bootrelay.exe",
                     dir / "tools" / "relaymain_standin" / "relaymain_standin.exe",
                     e2e::WineTestHelper()};
  for (const fs::path& file : {build.bootrelay, build.standin, build.helper}) {
    if (!fs::is_regular_file(file)) return std::nullopt;
  }
  return build;
}

class BootrelayUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_ = new std::optional<WindowsBuild>(FindWindowsBuild());
    if (*build_) prefix_ = new e2e::WinePrefix("bootrelay-wine");
  }

  static void TearDownTestSuite() {
    delete prefix_;
    delete build_;
    prefix_ = nullptr;
    build_ = nullptr;
  }

  static fs::path Cas() { return prefix_->cas(); }

  void SetUp() override {
    if (!*build_) GTEST_SKIP() << "no windows-x86_64 build (set TV_WINDOWS_BUILD_DIR)";
    ASSERT_TRUE(prefix_->ready()) << prefix_->log();
    root_ = e2e::MakeTempFolder(prefix_->folder(), "case");
    ASSERT_FALSE(root_.empty());
    program_ = root_ / "program";
    release_ = root_ / "release";
    fs::create_directories(program_);
    fs::create_directories(release_ / "data");
    fs::copy_file((*build_)->bootrelay, program_ / "Bootrelay.exe");
    // The stand-in ends at once, so the next test finds no "Global\Relaymain" held.
    WriteFile(program_ / "relaymain_standin.settings", "hold_ms=0\n");
    program_bytes_ = ReadFile((*build_)->standin);
  }

  void TearDown() override {
    StopServer();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // Publishes a release: `program` as data/Relaymain.exe, named in the files list with
  // `listed` (its own bytes unless given).
  void Publish(const std::string& program, std::optional<std::string> listed = std::nullopt) {
    WriteFile(release_ / "data" / "Relaymain.exe", program);
    const std::string files = FilesLine("library bytes", "lib/a.dll") +
                              FilesLine(listed.value_or(program), "Relaymain.exe");
    WriteFile(release_ / "updFiles.dat", files);
    WriteFile(release_ / "updHeader.dat", HeaderFor(files, 2));
  }

  // devserver with the server certificate of the trusted test CA, or of the one nothing trusts.
  void StartServer(const std::vector<std::string>& options = {}, bool trusted = true) {
    const fs::path ca = Cas() / (trusted ? "trusted" : "untrusted");
    std::vector<std::string> arguments = {"--cert", (ca / "server.pem").string(),
                                          "--key", (ca / "server.key").string(),
                                          "--root", release_.string(),
                                          "--token", "REL0001"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    port_ = e2e::StartDevserver(arguments, root_ / "server.out", root_ / "server.log", &server_);
    ASSERT_NE(port_, 0) << "devserver did not start";
    // No extra_ca_file: Windows trusts what the machine's root store trusts.
    WriteFile(program_ / "Bootrelay.settings",
              "server_host = 127.0.0.1\nserver_port = " + std::to_string(port_) + "\n");
  }

  void StopServer() {
    if (!e2e::StopDevserver(&server_)) ADD_FAILURE() << "devserver did not stop";
  }

  // A Windows program of the build under Wine in the suite's prefix.
  pid_t StartWine(const std::vector<std::string>& arguments, const std::string& name) {
    return e2e::StartWine(arguments, root_ / (name + ".out"), root_ / (name + ".err"));
  }

  // Answers every message box that appears until StopAnsweringBoxes; records them in boxes.txt.
  void StartAnsweringBoxes() {
    fs::remove(root_ / "boxes.stop");
    fs::remove(root_ / "boxes.txt");
    answerer_ = StartWine({(*build_)->helper.string(), "answer-message-boxes",
                           WinePath(root_ / "boxes.txt"), WinePath(root_ / "boxes.stop")},
                          "answerer");
    ASSERT_GT(answerer_, 0);
  }
  void StopAnsweringBoxes() {
    WriteFile(root_ / "boxes.stop", "");
    EXPECT_EQ(WaitFor(answerer_, 60s), 0);
  }
  std::string Boxes() { return ReadFile(root_ / "boxes.txt"); }

  // Runs Bootrelay.exe once, answering its message boxes; its exit status (-1 is 255).
  std::optional<int> RunBootrelay() {
    StartAnsweringBoxes();
    const pid_t pid = StartWine({(program_ / "Bootrelay.exe").string()}, "bootrelay");
    std::optional<int> status = pid > 0 ? WaitFor(pid, 120s) : std::nullopt;
    StopAnsweringBoxes();
    return status;
  }

  void PlaceProgram(const std::string& content, platform::FileTime time) {
    WriteFile(program_ / "Relaymain.exe", content);
    platform::Error error;
    ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(program_ / "Relaymain.exe", time,
                                                              &error));
  }

  std::string Log() {
    if (!fs::exists(program_ / "TRL")) return "";
    for (const auto& entry : fs::directory_iterator(program_ / "TRL")) {
      if (entry.path().extension() == ".trl") return ReadFile(entry.path());
    }
    return "";
  }
  long Count(const std::string& event) {
    const auto events = e2e::EventsOf(Log());
    return std::count(events.begin(), events.end(), event);
  }

  // A failed run: exit -1 after the failure message box, the old program untouched and not
  // started, no temporary file left.
  void ExpectFailedRunKeepsOldProgram(const std::string& old_program) {
    EXPECT_EQ(RunBootrelay(), 255) << ReadFile(root_ / "bootrelay.err");
    EXPECT_EQ(Boxes(), kFailureBox);
    EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), old_program);
    EXPECT_FALSE(e2e::PartFilesLeft(program_));
    const std::string log = Log();
    EXPECT_NE(log.find(",4,62,1,4,"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(kTrailer)) << log;
    EXPECT_FALSE(fs::exists(program_ / "relaymain_started.txt"));
  }

  static std::optional<WindowsBuild>* build_;
  static e2e::WinePrefix* prefix_;
  fs::path root_;
  fs::path program_;
  fs::path release_;
  std::string program_bytes_;  // the stand-in second stage
  pid_t server_ = -1;
  pid_t answerer_ = -1;
  int port_ = 0;
};

std::optional<WindowsBuild>* BootrelayUnderWine::build_ = nullptr;
e2e::WinePrefix* BootrelayUnderWine::prefix_ = nullptr;

TEST_F(BootrelayUnderWine, MissingProgramIsDownloadedCheckedAndStarted) {
  Publish(program_bytes_);
  StartServer();
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(Boxes(), "");

  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  platform::FileInfo info;
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(program_ / "Relaymain.exe", &info, &error));
  EXPECT_EQ(info.last_write_time, kProgramTime);
  // Started with the program folder as its current directory.
  ASSERT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 30s));
  EXPECT_EQ(ReadFile(program_ / "relaymain_started.txt"), WinePath(program_) + "\n");
  EXPECT_FALSE(e2e::PartFilesLeft(program_));

  const std::string log = Log();
  EXPECT_TRUE(log.starts_with("# Start Version  1. 1. 9 [rev:513]\n# Format=1\n")) << log;
  EXPECT_EQ(Count("2,62,1,1,0"), 1);
  EXPECT_EQ(Count("2,62,1,2,0"), 1);
  EXPECT_EQ(Count("2,62,1,6,0"), 1);
  EXPECT_EQ(Count("2,42,16,1,0"), 2);
  EXPECT_TRUE(log.ends_with(kTrailer)) << log;
  EXPECT_TRUE(fs::exists(program_ / "TEMP" / "updHeader_Main.dat"));
  EXPECT_TRUE(fs::exists(program_ / "TEMP" / "updFiles_Main.dat"));
}

// WinHTTP's own escaping leaves the download path as Bootrelay built it: an opaque token that
// holds a '%' reaches the server as the same path segment (the server logs the decoded path).
// WinHTTP follows the redirects of a front end: the status query's 307 and a download's 302.
TEST_F(BootrelayUnderWine, RedirectsAreFollowed) {
  Publish(program_bytes_);
  StartServer({"--fault", "path=/lgdwn/sts/Main,times=1,redirect=307", "--fault",
               "path=data/Relaymain.exe,times=1,redirect=302"});
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(Boxes(), "");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
}

TEST_F(BootrelayUnderWine, OpaqueTokenReachesTheServerUnchanged) {
  Publish(program_bytes_);
  StartServer({"--token", "2024-01-01T10:00*CON%41."});
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  const std::string requests = ReadFile(root_ / "server.log");
  EXPECT_NE(requests.find("GET /lgdwn/fdl/Main/2024-01-01T10:00*CON%41./data/Relaymain.exe"),
            std::string::npos)
      << requests;
}

TEST_F(BootrelayUnderWine, CurrentProgramIsStartedWithoutDownload) {
  Publish(program_bytes_);
  PlaceProgram(program_bytes_, kProgramTime);
  StartServer();
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_TRUE(AppearsWithin(program_ / "relaymain_started.txt", 30s));
  EXPECT_EQ(Count("2,62,1,3,0"), 1);
  EXPECT_EQ(Count("2,62,1,2,0"), 0);
  EXPECT_EQ(Count("2,62,1,6,0"), 1);
  EXPECT_EQ(ReadFile(root_ / "server.log").find("data/Relaymain.exe"), std::string::npos);
}

// The rows of the Linux fault matrix that Wine's WinHTTP can meet as Windows would: every failed
// row keeps the old program whole and unstarted, leaves no temporary file and logs its event;
// a healthy rerun then installs and starts the new program.
TEST_F(BootrelayUnderWine, FaultMatrixKeepsTheOldProgramAndARerunCompletes) {
  const std::string old_program = "old second stage";
  const auto program = [](std::string fault) {
    return std::vector<std::string>{"--fault", "path=data/Relaymain.exe," + fault};
  };
  const auto serve = [](std::string certificate) {
    return std::vector<std::string>{"--cert", (Cas() / "trusted" / certificate).string()};
  };
  struct Row {
    const char* name;
    std::vector<std::string> server;
    std::string event;  // found once in the log; "" where Wine's event is not Windows' own
    std::optional<std::string> listed = std::nullopt;  // the files list's bytes, if not served ones
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"a hash mismatch", {}, "4,26,28,17,0", std::string(program_bytes_.size(), '#')},
      // Wine's WinHTTP fails this answer itself (12150, no Location); Windows hands it over.
      {"3xx without a target", program("status=302"), ""},
      {"4xx for the program", program("status=404"), "4,62,1,5,404"},
      {"4xx for a list", {"--fault", "path=updFiles.dat,status=403"}, "4,62,1,5,403"},
      {"5xx for the program", program("status=500"), "4,62,1,5,500"},
      {"5xx for the status query", {"--fault", "path=/lgdwn/sts/Main,status=503"}, "4,42,16,4,0"},
      {"truncated body", program("truncate=10"), "4,62,1,5,200"},
      {"one byte too many", program("extra=1"), "4,26,28,16,0"},
      {"Content-Length too long", program("length=" + std::to_string(program_bytes_.size() + 5)),
       "4,62,1,5,200"},
      {"reset in the body", program("reset=5"), "4,62,1,5,200"},
      {"wrong host name", serve("wrong-host.pem"), "4,42,16,4,0"},
      {"expired certificate", serve("expired.pem"), "4,42,16,4,0"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Publish(program_bytes_, row.listed);
    PlaceProgram(old_program, 1);
    fs::remove_all(program_ / "TRL");
    StartServer(row.server);
    ExpectFailedRunKeepsOldProgram(old_program);
    if (!row.event.empty()) {
      EXPECT_EQ(Count(row.event), 1) << Log();
    }
    StopServer();
  }

  Publish(program_bytes_);
  StartServer();
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  EXPECT_TRUE(fs::exists(program_ / "relaymain_started.txt"));
  EXPECT_FALSE(e2e::PartFilesLeft(program_));
}

TEST_F(BootrelayUnderWine, UntrustedCertificateIsRefused) {
  const std::string old_program = "old second stage";
  Publish(program_bytes_);
  PlaceProgram(old_program, 1);
  StartServer({}, /*trusted=*/false);
  ExpectFailedRunKeepsOldProgram(old_program);
  EXPECT_EQ(Count("4,42,16,4,0"), 1);
  EXPECT_EQ(ReadFile(root_ / "server.log").find("POST"), std::string::npos);
}

TEST_F(BootrelayUnderWine, SecondInstanceIsRefusedWhileTheFirstRuns) {
  Publish(program_bytes_);
  // The first run waits for its first answer, holding its lock, until the second has ended.
  const fs::path second_ended = root_ / "second.ended";
  StartServer(
      {"--fault", "path=/lgdwn/sts/Main,times=1,delay=120000,until=" + second_ended.string()});
  StartAnsweringBoxes();
  const pid_t first = StartWine({(program_ / "Bootrelay.exe").string()}, "first");
  ASSERT_GT(first, 0);
  const pid_t probe = StartWine({(*build_)->helper.string(), "wait-lock", "Global\\Bootrelay",
                                 "30"},
                                "probe");
  ASSERT_EQ(WaitFor(probe, 60s), 0) << "the first run never held its lock";
  const pid_t second = StartWine({(program_ / "Bootrelay.exe").string()}, "second");
  EXPECT_EQ(WaitFor(second, 60s), 255);
  WriteFile(second_ended, "");
  EXPECT_EQ(WaitFor(first, 120s), 0) << ReadFile(root_ / "first.err");
  StopAnsweringBoxes();
  EXPECT_EQ(Boxes(), "") << "neither run shows a message";
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  EXPECT_EQ(Count("2,62,1,1,0"), 1) << "only the first run wrote a block";
}

// Bootrelay.exe with an update key in its settings installs a release that `mkupdate sign`
// signed with it; another key, an older release, an expired signature (the clock set back after
// a newer one was seen), another release's token and a missing signature each keep the old
// program whole and unstarted.
TEST_F(BootrelayUnderWine, OnlyAReleaseSignedWithTheKeyAndNotOlderInstalls) {
  e2e::ReleaseSigner signer(root_);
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
  EXPECT_EQ(RunBootrelay(), 0) << ReadFile(root_ / "bootrelay.err");
  EXPECT_EQ(ReadFile(program_ / "Relaymain.exe"), program_bytes_);
  EXPECT_EQ(Count("2,42,21,12,20"), 1) << Log();
  const std::string accepted = ReadFile(program_ / "Bootrelay.updstate");
  EXPECT_TRUE(accepted.starts_with("tvstate1 key=")) << accepted;
  StopServer();

  // A state that saw a signature signed after this one expires.
  std::string clock_set_back = accepted;
  const std::size_t signed_at = clock_set_back.find(" signed=") + 8;
  clock_set_back.replace(signed_at, clock_set_back.find(' ', signed_at) - signed_at,
                         std::to_string(std::time(nullptr) + 100 * 86400));
  const std::string old_program = "old second stage";
  struct Row {
    const char* name;
    std::uint64_t counter;
    std::string trusted;
    std::vector<std::string> server;
    std::string state;
    std::string event;  // its start, found once in the log
    bool signature_served = true;
  };
  const std::vector<Row> rows = {
      {"another key", 20, other_key, {}, accepted, "4,42,21,4,"},
      {"an older release", 19, key, {}, accepted, "4,42,21,8,19"},
      {"expired for a clock set back", 20, key, {}, clock_set_back, "4,42,21,9,"},
      {"another release's token", 20, key, {"--token", "REL0002"}, accepted, "4,42,21,7,0"},
      {"no signature", 20, key, {}, accepted, "4,42,21,2,404", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(signer.PublishSigned(program_bytes_, release_, "release.key", row.counter));
    if (!row.signature_served) fs::remove(release_ / "updHeader.dat.sig");
    WriteFile(program_ / "Bootrelay.updstate", row.state);
    PlaceProgram(old_program, 1);
    fs::remove(program_ / "relaymain_started.txt");
    fs::remove_all(program_ / "TRL");
    start_server_trusting(row.trusted, row.server);
    ExpectFailedRunKeepsOldProgram(old_program);
    const std::vector<std::string> events = e2e::EventsOf(Log());
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const std::string& event) { return event.starts_with(row.event); }),
              1)
        << Log();
    EXPECT_EQ(ReadFile(root_ / "server.log").find("updFiles.dat"), std::string::npos);
    StopServer();
  }
}

TEST_F(BootrelayUnderWine, LogThatCannotStartShowsItsMessage) {
  Publish(program_bytes_);
  StartServer();
  WriteFile(program_ / "TRL", "a file where the log folder belongs");
  EXPECT_EQ(RunBootrelay(), 255);
  EXPECT_EQ(Boxes(), "旧Torvane|更新ログを開始できません。\n");
  EXPECT_EQ(ReadFile(root_ / "server.log"), "");
  EXPECT_FALSE(fs::exists(program_ / "Relaymain.exe"));
}

}  // namespace
