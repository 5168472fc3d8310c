// Runs the real Logferry executable, copied into a temporary program folder, against devserver on
// a loopback port the OS picks, trusting a throwaway CA through Logferry.settings.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logferry/collect/collect.h"
#include "logferry/package/package.h"
#include "logferry/stage/pending_manifest.h"
#include "logferry/testing/report_members.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "tests/e2e/devserver.h"
#include "tests/e2e/silent_listener.h"
#include "tests/e2e/spawn.h"
#include "tests/e2e/test_mount.h"
#include "tests/e2e/throwaway_ca.h"
#include "tests/e2e/upload_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using e2e::Upload;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The product's texts.
constexpr std::string_view kComplete = "ログ送信が完了しました。";
constexpr std::string_view kIncomplete = "ログ送信が完了していません。次回起動時に再送します。";
constexpr std::string_view kError = "ログ送信中にエラーが発生しました。次回起動時に再送します。";
constexpr std::string_view kUnreadable =
    "送信待ちファイルの管理情報を読めません。送信を停止しました。";
std::string Collecting(std::size_t count) {
  return "ログを収集しています。対象 " + std::to_string(count) + " 件";
}
std::string Sending(std::string_view name) { return "ログを送信しています: " + std::string(name); }
std::string Failed(std::uint32_t http, std::uint32_t windows) {
  return "送信に失敗しました。HTTP=" + std::to_string(http) +
         " Windows=" + std::to_string(windows) + "。次回起動時に再送します。";
}
std::string Oversize(std::size_t count) {
  return "送信できたログは完了しました。容量超過のログ " + std::to_string(count) +
         " 件は残っています。";
}

using logferry::test::kNetworkHistoryMembers;
using logferry::test::kNetworkInfoMembers;
using logferry::test::kSystemInfoMembers;
using logferry::test::MemberNames;

// Text of a given size whose every line is different, so a misplaced or lost piece shows.
std::string LogText(std::uint64_t size, std::string_view tag) {
  std::string text;
  text.reserve(size);
  for (std::uint64_t line = 0; text.size() < size; ++line) {
    text += std::string(tag) + " line " + std::to_string(line) + " of the product's log\n";
  }
  text.resize(size);
  return text;
}

fs::path Utf16Path(std::u16string_view text) { return platform::PathFromUtf16(text).value(); }

struct ProgramRun {
  std::optional<int> exit_code;
  std::vector<std::string> lines;  // stdout, one shown text per line
  std::string err;
};

class LogferryEndToEnd : public e2e::TestWithThrowawayCa {
 protected:
  void SetUp() override {
    root_ = e2e::MakeTempFolder(fs::temp_directory_path(), "logferry-e2e");
    ASSERT_FALSE(root_.empty());
    program_ = root_ / "program";
    trl_ = program_ / "TRL";
    queue_ = program_ / "TEMP" / "LogUpload";
    fs::create_directories(trl_);
    fs::copy_file(LOGFERRY_BINARY, program_ / "Logferry");
  }

  void TearDown() override {
    StopServer();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void StartServer(const std::vector<std::string>& options = {}) {
    StopServer();
    uploads_ = root_ / ("uploads" + std::to_string(++servers_started_));
    // clang-format off
    std::vector<std::string> arguments = {"--cert", (*ca_dir_ / "server.pem").string(),
                                          "--key", (*ca_dir_ / "server.key").string(),
                                          "--upload-dir", uploads_.string()};
    // clang-format on
    arguments.insert(arguments.end(), options.begin(), options.end());
    server_log_ = root_ / ("server" + std::to_string(servers_started_) + ".log");
    const fs::path out = root_ / "server.out";
    port_ = e2e::StartDevserver(arguments, out, server_log_, &server_);
    ASSERT_NE(port_, 0) << "devserver did not start";
    Trust("ca.pem");
  }

  void StopServer() {
    if (!e2e::StopDevserver(&server_)) ADD_FAILURE() << "devserver did not stop";
  }

  void Trust(std::string_view ca_file) {
    WriteFile(program_ / "Logferry.settings",
              "server_host = 127.0.0.1\nserver_port = " + std::to_string(port_) +
                  "\nextra_ca_file = " + (*ca_dir_ / ca_file).string() + "\n");
  }

  pid_t StartLogferry(const e2e::SpawnOptions& options = {}) {
    return e2e::Spawn({(program_ / "Logferry").string()}, root_ / "logferry.out",
                      root_ / "logferry.err", options);
  }

  ProgramRun Finish(pid_t pid) {
    ProgramRun run;
    // A guard against a hang, not a speed check: in CI's sanitized build a run with 70 MiB of
    // logs takes minutes on a busy machine, and ctest stops these tests at 600 s.
    if (pid > 0) run.exit_code = e2e::WaitFor(pid, 500s);
    std::istringstream out(ReadFile(root_ / "logferry.out"));
    for (std::string line; std::getline(out, line);) run.lines.push_back(line);
    run.err = ReadFile(root_ / "logferry.err");
    return run;
  }

  ProgramRun RunLogferry() { return Finish(StartLogferry()); }

  void PutLog(const fs::path& relative, std::string_view content) {
    fs::create_directories((trl_ / relative).parent_path());
    WriteFile(trl_ / relative, content);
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
    WriteFile(root_ / "report.json", "{}");
    inputs.push_back({root_ / "report.json", u"System/system_info.json", logferry::kSourceReport});
    logferry::PackageInfo info;
    EXPECT_TRUE(logferry::write_package(services, package, inputs, &info));
    if (with_manifest) {
      EXPECT_TRUE(logferry::write_pending_manifest(
          platform::SystemFileSystem(), fs::path(package) += ".manifest", legacy_id, batch));
    }
    return package;
  }

  std::vector<Upload> Uploads() const { return e2e::ReadUploads(uploads_); }

  // The requests the server received, "N METHOD PATH" per line.
  std::vector<std::string> ServerRequests() const {
    std::vector<std::string> requests;
    std::istringstream lines(ReadFile(server_log_));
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
        {"System/system_info.json", &kSystemInfoMembers},
        {"System/network_info.json", &kNetworkInfoMembers},
        {"System/network_history.json", &kNetworkHistoryMembers}};
    for (const auto& [path, members] : reports) {
      SCOPED_TRACE(path);
      const std::string text = upload.Bytes(path);
      ASSERT_TRUE(text.ends_with("}\n")) << text;
      EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
      EXPECT_EQ(MemberNames(nlohmann::ordered_json::parse(text)), *members);
    }
  }

  fs::path root_;
  fs::path program_;
  fs::path trl_;
  fs::path queue_;
  fs::path uploads_;
  fs::path server_log_;
  pid_t server_ = -1;
  int port_ = 0;
  int servers_started_ = 0;
};

TEST_F(LogferryEndToEnd, NoLogsSendOnePackageOfTheThreeReports) {
  StartServer();
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 3u) << run.err;
  EXPECT_EQ(run.lines[0], Collecting(0));
  EXPECT_EQ(run.lines[2], kComplete);
  const std::string name = SentName(run.lines[1]);
  EXPECT_EQ(name.size(), 51u + 6u);

  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ExpectReportsAndHeaders(uploads[0], name);
  EXPECT_EQ(uploads[0].entries.size(), 3u);
  EXPECT_EQ(uploads[0].legacy_id, "unknown");
  const auto network = nlohmann::json::parse(uploads[0].Bytes("System/network_info.json"));
  EXPECT_EQ(network["https"]["status"], 200) << "the report probed the same server";
  EXPECT_TRUE(QueueNames().empty());
  EXPECT_EQ(run.err, "");
}

TEST_F(LogferryEndToEnd, LogsOf30And30And10MiBTravelInTwoPackagesAndAreDeleted) {
  const std::string a = LogText(30 * kMiB, "a");
  const std::string b = LogText(30 * kMiB, "b");
  const std::string c = LogText(10 * kMiB, "c");
  PutLog("a.log", a);
  PutLog("b.log", b);
  PutLog(fs::path("sub") / "c.log", c);
  fs::create_directories(program_ / "TRD" / "alice_01");
  WriteFile(program_ / "TRD" / "alice_01" / "user.trd", "");
  StartServer();
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[0], Collecting(3));
  EXPECT_EQ(run.lines[3], kComplete);

  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  ExpectReportsAndHeaders(uploads[0], SentName(run.lines[1]));
  ExpectReportsAndHeaders(uploads[1], SentName(run.lines[2]));
  EXPECT_EQ(uploads[0].entries.size(), 4u) << "30 + 30 MiB would pass 48 MiB";
  EXPECT_EQ(uploads[0].entries[0].first, "Common/TRL/a.log");
  EXPECT_TRUE(uploads[0].entries[0].second == a);
  EXPECT_EQ(uploads[1].entries.size(), 5u);
  EXPECT_EQ(uploads[1].entries[0].first, "Common/TRL/b.log");
  EXPECT_TRUE(uploads[1].entries[0].second == b);
  EXPECT_EQ(uploads[1].entries[1].first, "Common/TRL/sub/c.log");
  EXPECT_TRUE(uploads[1].entries[1].second == c);
  EXPECT_EQ(uploads[0].legacy_id, "alice_01");
  EXPECT_TRUE(LogFiles().empty()) << "delivered unchanged logs are deleted";
  EXPECT_TRUE(QueueNames().empty());
}

TEST_F(LogferryEndToEnd, ALogOneByteOverTheCapStaysAndIsCounted) {
  PutLog("small.log", "small\n");
  {
    std::ofstream(trl_ / "big.log").put('x');
    fs::resize_file(trl_ / "big.log", 62914561);  // sparse
  }
  StartServer();
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], Collecting(1));
  EXPECT_EQ(run.lines[2], Oversize(1));
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Paths()[0], "Common/TRL/small.log");
  EXPECT_EQ(uploads[0].entries.size(), 4u);
  EXPECT_EQ(LogFiles(), std::vector<fs::path>{"big.log"});
}

TEST_F(LogferryEndToEnd, LeftoversAreSentOldestFirstBeforeCollecting) {
  PutLog("old1.log", "first leftover's log\n");
  PutLog("old2.log", "second leftover's log\n");
  PutLog("old3.log", "third leftover's log\n");
  const std::string g1 = "11111111-1111-4111-8111-111111111111";
  const std::string g2 = "22222222-2222-4222-8222-222222222222";
  const std::string g3 = "33333333-3333-4333-8333-333333333333";
  PutLeftover("20240103000000", g1, {"old3.log"}, u"id_3");
  PutLeftover("20240101000000", g2, {"old1.log"}, u"id_1");
  PutLeftover("20240102000000", g3, {"old2.log"}, u"");
  PutLog("new.log", "this run's log\n");  // written after the leftovers: not in them
  StartServer();
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 6u);
  EXPECT_EQ(run.lines[0], Sending("20240101000000_" + g2 + ".tvlog"));
  EXPECT_EQ(run.lines[1], Sending("20240102000000_" + g3 + ".tvlog"));
  EXPECT_EQ(run.lines[2], Sending("20240103000000_" + g1 + ".tvlog"));
  EXPECT_EQ(run.lines[3], Collecting(1));
  EXPECT_EQ(run.lines[5], kComplete);

  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {g2, "id_1"}, {g3, ""}, {g1, "id_3"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(uploads[i].guid, expected[i].first);
    EXPECT_EQ(uploads[i].legacy_id, expected[i].second);
    EXPECT_TRUE(uploads[i].verified);
  }
  EXPECT_EQ(uploads[0].created, "20240101000000");
  EXPECT_EQ(uploads[3].Bytes("Common/TRL/new.log"), "this run's log\n");
  EXPECT_EQ(uploads[3].legacy_id, "unknown");
  EXPECT_TRUE(LogFiles().empty());
  EXPECT_TRUE(QueueNames().empty());
}

TEST_F(LogferryEndToEnd, TheOlderOfTwoRefusedWith500StopsTheRun) {
  PutLog("a.log", "a\n");
  PutLog("b.log", "b\n");
  const std::string older = "11111111-1111-4111-8111-111111111111";
  const fs::path first = PutLeftover("20240101000000", older, {"a.log"}, u"id");
  const fs::path second =
      PutLeftover("20240102000000", "22222222-2222-4222-8222-222222222222", {"b.log"}, u"id");
  const std::string second_bytes = ReadFile(second);
  StartServer({"--fault", "path=" + older + ",status=500"});
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{Sending(first.filename().string()), Failed(500, 0)}));
  EXPECT_EQ(ServerRequests().size(), 1u) << "the newer one is not tried";
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(QueueNames().size(), 4u);
  EXPECT_EQ(ReadFile(second), second_bytes);
  EXPECT_EQ(LogFiles(), (std::vector<fs::path>{"a.log", "b.log"}));
}

TEST_F(LogferryEndToEnd, APackageWhoseManifestWasDeletedStopsBeforeAnyRequest) {
  PutLog("a.log", "a\n");
  PutLeftover("20240101000000", "11111111-1111-4111-8111-111111111111", {"a.log"}, u"id",
              /*with_manifest=*/false);
  StartServer();
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{std::string(kUnreadable)});
  EXPECT_TRUE(ServerRequests().empty());
  EXPECT_EQ(LogFiles(), std::vector<fs::path>{"a.log"});
}

// The server holds the upload while the product writes on: the log changed after collection stays
// and goes again, whole, next time; the unchanged one is deleted.
TEST_F(LogferryEndToEnd, ALogWrittenToAfterCollectionStaysAndIsSentAgain) {
  PutLog("growing.log", "before\n");
  PutLog("steady.log", "steady\n");
  StartServer({"--fault", "req=2,delay=1500"});  // request 1 is the report's health probe
  const pid_t pid = StartLogferry();
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (ReadFile(server_log_).find("2 PUT ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no upload came";
    std::this_thread::sleep_for(5ms);
  }
  std::ofstream(trl_ / "growing.log", std::ios::app) << "after\n";
  const ProgramRun first = Finish(pid);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Bytes("Common/TRL/growing.log"), "before\n");
  EXPECT_EQ(LogFiles(), std::vector<fs::path>{"growing.log"});
  EXPECT_EQ(ReadFile(trl_ / "growing.log"), "before\nafter\n");

  const ProgramRun second = RunLogferry();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].Bytes("Common/TRL/growing.log"), "before\nafter\n");
  EXPECT_TRUE(LogFiles().empty());
}

// Links planted while a run works steer nothing: a log folder and the stage folder swapped for
// links while the reports are written (after collection, before packing), and a log folder
// swapped for one while the server holds the upload (before deletion). No victim byte travels,
// no victim file is deleted, and a later run completes.
TEST_F(LogferryEndToEnd, LinksPlantedWhileARunWorksSteerNothing) {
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
  ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(victim / "h.log",
                                                            held.last_write_time, nullptr));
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
TEST_F(LogferryEndToEnd, TwoRunsAtOnceNeverLeaveAPackageWithoutItsManifest) {
  StartServer();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PutLog("r" + std::to_string(round) + ".log", std::string(100000, 'x'));
    const pid_t first = e2e::Spawn({(program_ / "Logferry").string()}, root_ / "first.out",
                                   root_ / "first.err");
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

TEST_F(LogferryEndToEnd, TenThousandSmallLogsTravelInTwoPackages) {
  std::vector<fs::path> logs;
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/log%05d.trl", i % 40, i);
    PutLog(name, "log " + std::to_string(i) + "\n");
  }
  StartServer();
  const ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[0], Collecting(10000));
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].entries.size(), 10000u) << "9997 logs and the three reports";
  EXPECT_EQ(uploads[1].entries.size(), 6u);
  EXPECT_EQ(uploads[0].entries[0],
            (std::pair<std::string, std::string>{"Common/TRL/d00/log00000.trl", "log 0\n"}));
  EXPECT_TRUE(LogFiles().empty());
}

// A name above U+00FF travels once, in the pending manifest's UTF-8 form, and is then deleted.
TEST_F(LogferryEndToEnd, AJapaneseFileNameIsDeliveredOnceThenDeleted) {
  PutLog(Utf16Path(u"ログ_1.log"), "日本語のログ\n");
  PutLog("a.log", "a\n");
  StartServer();
  ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Bytes("Common/TRL/ログ_1.log"), "日本語のログ\n");
  EXPECT_EQ(uploads[0].Bytes("Common/TRL/a.log"), "a\n");
  EXPECT_TRUE(LogFiles().empty());

  run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].Paths().size(), 3u) << "the reports alone";
}

// What other users can put in TRL neither blocks nor steers a run: a FIFO is not opened, links
// lead nowhere, a name the package refuses stays behind while the rest is delivered, and a time
// before 1970 travels as the epoch.
TEST_F(LogferryEndToEnd, HostileEntriesInTrlNeitherBlockNorSteerTheRun) {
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
  EXPECT_EQ(uploads[0].Paths(),
            (std::vector<std::string>{"Common/TRL/a.log", "Common/TRL/old.log",
                                      "System/system_info.json", "System/network_info.json",
                                      "System/network_history.json"}));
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
TEST_F(LogferryEndToEnd, AClosedStdoutDoesNotEndTheRun) {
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

// A redirected health probe is followed. A redirected upload cannot send its streamed package
// again: it fails, and the package waits for the next start.
TEST_F(LogferryEndToEnd, RedirectsAreFollowedExceptForAStreamedUpload) {
  PutLog("a.log", "a\n");
  // Request 1 is the report's health probe, its repetition request 2, the upload request 3.
  StartServer({"--fault", "path=/lgLogUpload/health,times=1,redirect=302", "--fault",
               "req=3,redirect=307"});
  ProgramRun run = RunLogferry();
  EXPECT_EQ(run.exit_code, 1) << run.err;
  // The 307 itself, or the closed connection while the body was still going out.
  EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [](const std::string& line) {
    return line == Failed(307, 0) || line.starts_with("送信に失敗しました。HTTP=0 ");
  })) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(ReadFile(trl_ / "a.log"), "a\n");
  const std::string requests = ReadFile(server_log_);
  EXPECT_NE(requests.find("1 HEAD /lgLogUpload/health fault"), std::string::npos) << requests;
  EXPECT_NE(requests.find("2 HEAD /lgLogUpload/health\n"), std::string::npos) << requests;

  run = RunLogferry();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(Uploads().size(), 2u);
  EXPECT_FALSE(fs::exists(trl_ / "a.log"));
}

// Certificate validation has no switch: neither the settings file (which names only an extra CA)
// nor the variables through which libcurl and OpenSSL could be told to trust the server's CA make
// up for a CA the settings do not name.
TEST_F(LogferryEndToEnd, AnUntrustedCertificateIsRefusedAndThePackageWaits) {
  StartServer();
  Trust("other-ca.pem");
  PutLog("a.log", "a\n");
  const std::string ca = (*ca_dir_ / "ca.pem").string();
  e2e::SpawnOptions trusting;
  trusting.environment = {"SSL_CERT_FILE=" + ca, "SSL_CERT_DIR=" + ca_dir_->string(),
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

  Trust("ca.pem");
  const ProgramRun again = RunLogferry();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.lines[0], Sending(name)) << "the waiting package goes first";
  EXPECT_EQ(Uploads().size(), 2u);
  EXPECT_TRUE(LogFiles().empty());
}

// A failure's status text carries only codes; stderr says which server was tried, where its
// address came from and the library's reason, or what to fix in the settings file.
TEST_F(LogferryEndToEnd, FailuresSayWhyOnStderr) {
  StartServer();
  const std::string settings = (program_ / "Logferry.settings").string();
  const std::string from_settings = " (from " + settings + ", extra CA file ";
  struct Case {
    const char* name;
    std::string settings;  // empty: no settings file
    std::string failure_text;  // among the status lines
    std::vector<std::string> err_parts;  // in this order, on the one line of stderr
  };
  const Case cases[] = {
      {"a CA that signed nothing of the server's",
       "server_host = 127.0.0.1\nserver_port = " + std::to_string(port_) +
           "\nextra_ca_file = " + (*ca_dir_ / "other-ca.pem").string() + "\n",
       Failed(0, 12175),
       {"sending ", ".tvlog to 127.0.0.1:" + std::to_string(port_) + from_settings,
        "other-ca.pem): SSL certificate problem: unable to get local issuer certificate"}},
      {"a host that does not resolve",
       "server_host = update.torvane.invalid\nextra_ca_file = " + (*ca_dir_ / "ca.pem").string() +
           "\n",
       Failed(0, 12007),
       {".tvlog to update.torvane.invalid:443" + from_settings,
        "ca.pem): Could not resolve host: update.torvane.invalid"}},
      {"no settings file: the built-in host", "", Failed(0, 12007),
       {".tvlog to update.torvane.invalid:443 (no Logferry.settings beside the program: the "
        "built-in default host): Could not resolve host"}},
      {"a bad settings file", "server_host = 127.0.0.1\nserver_port = 99999\n",
       "ログ送信中にエラーが発生しました。次回起動時に再送します。",
       {"settings file " + settings +
        ": line 2: server_port must be a number from 1 to 65535; nothing is sent until it is "
        "fixed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(program_ / "Logferry.settings");
    if (!c.settings.empty()) WriteFile(program_ / "Logferry.settings", c.settings);
    const ProgramRun run = RunLogferry();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), c.failure_text), run.lines.end());
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    std::size_t at = 0;
    for (const std::string& part : c.err_parts) {
      at = run.err.find(part, at);
      ASSERT_NE(at, std::string::npos) << "missing \"" << part << "\" in " << run.err;
      at += part.size();
    }
  }
  EXPECT_TRUE(Uploads().empty());
}

// The Linux twin answers --help and --version and does nothing else.
TEST_F(LogferryEndToEnd, HelpAndVersionAnswerWithoutARun) {
  struct Case {
    std::string argument;
    int exit_code;
    std::vector<std::string> out_parts;
    std::string err;
  };
  const Case cases[] = {
      {"--help", 0, {"usage: Logferry [--help | --version]\n", "  2  the command line"}, ""},
      {"--version", 0, {"Logferry Logferry-Migration, source ", ", user agent "}, ""},
      {"--bogus",
       2,
       {},
       "Logferry: takes no arguments but --help or --version (got \"--bogus\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const pid_t pid = e2e::Spawn({(program_ / "Logferry").string(), c.argument},
                                 root_ / "logferry.out", root_ / "logferry.err");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(e2e::WaitFor(pid, 60s), c.exit_code);
    const std::string out = ReadFile(root_ / "logferry.out");
    for (const std::string& part : c.out_parts) EXPECT_NE(out.find(part), std::string::npos) << out;
    EXPECT_EQ(ReadFile(root_ / "logferry.err"), c.err);
  }
  EXPECT_FALSE(fs::exists(program_ / "TEMP"));
}

// The reports say what kind of network the PC has, never where it is: no address and no adapter
// name of this machine and no proxy address (given here through the variables the Linux program
// reads its proxy flag from) appear in any report of a package.
TEST_F(LogferryEndToEnd, ReportsCarryNoAddressAdapterNameOrProxy) {
  std::vector<std::string> private_texts = {"proxy-host.example", "proxy-user"};
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    private_texts.push_back("\"" + std::string(entry->ifa_name) + "\"");
    const sockaddr* address = entry->ifa_addr;
    char text[INET6_ADDRSTRLEN] = {};
    if (address != nullptr && address->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof(text));
    } else if (address != nullptr && address->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof(text));
    }
    if (text[0] != '\0') private_texts.push_back(text);
  }
  ::freeifaddrs(list);
  ASSERT_GT(private_texts.size(), 3u);
  PutLog("a.log", "a\n");
  StartServer();
  e2e::SpawnOptions proxied;
  const std::string proxy = "http://proxy-user:secret@proxy-host.example:3128";
  proxied.environment = {"https_proxy=" + proxy, "http_proxy=" + proxy, "ALL_PROXY=" + proxy};
  const ProgramRun run = Finish(StartLogferry(proxied));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto network = nlohmann::json::parse(uploads[0].Bytes("System/network_info.json"));
  EXPECT_EQ(network["proxy_server_configured"], true) << "the proxy was seen";
  EXPECT_FALSE(network["adapters"].empty());
  for (const char* report : {"System/system_info.json", "System/network_info.json",
                             "System/network_history.json"}) {
    SCOPED_TRACE(report);
    const std::string text = uploads[0].Bytes(report);
    for (const std::string& secret : private_texts) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

// The fault matrix: one server, network, disk or machine fault per row, with the run's exit code
// and the line that tells what failed. Whatever the row, no log is lost: each is still in TRL
// unchanged or inside a package the server accepted; a failed package waits in the queue with its
// manifest and blocks nothing; the next run against a healthy server completes and empties TRL
// and the queue. Request 1 of a run is the report's health probe, request 2 the upload. The upload
// time-outs (30 s to send, 30 s to receive) and the probe's (5 s) are passed for real.
TEST_F(LogferryEndToEnd, FaultMatrixLosesNoLogAndARerunCompletes) {
  e2e::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  std::vector<std::unique_ptr<e2e::TestMount>> mounts;  // a row's mounts, undone after its run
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
  {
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
    for (const char* report : {"System/system_info.json", "System/network_info.json",
                               "System/network_history.json"}) {
      stage_pages += pages(uploads[0].Bytes(report).size());
    }
  }
  const auto small_temp = [&, this](std::uint64_t disk_pages) {
    PutLog("big.log", noise(filling_log_size));
    fs::create_directories(program_ / "TEMP");
    mounts.push_back(e2e::TestMount::SmallDisk(program_ / "TEMP", disk_pages * kPage));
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
    e2e::SpawnOptions options = {};
    fs::path folder = "program";  // the program folder below the test's folder
  };
  const auto put = [](std::string fault) {
    return std::vector<std::string>{"--fault", "req=2," + fault};
  };
  const auto serve = [](std::string certificate) {
    return std::vector<std::string>{"--cert", (*ca_dir_ / certificate).string()};
  };
  const std::string tls_failure = Failed(0, 12175);
  const std::string timed_out = Failed(0, 12002);
  // clang-format off
  const std::vector<Row> rows = {
      // The 307 itself, or the connection closed while the body was still going out.
      {"3xx with a target for the upload", put("redirect=307"),
       {Failed(307, 0), Failed(0, 12030)}},
      {"3xx without a target", put("status=302"), {Failed(302, 0)}},
      {"4xx", put("status=404"), {Failed(404, 0)}},
      {"5xx", put("status=503"), {Failed(503, 0)}},
      // The status decides; the answer's body is not read.
      {"truncated answer", put("truncate=2"), {}},
      {"over-long answer", put("extra=100"), {}},
      {"answer with a wrong Content-Length", put("length=1"), {}},
      {"answer without Content-Length", put("no-length"), {}},
      {"answer stalls after the upload was stored", put("stall=0"), {}},
      {"reset before the body is read", put("reset"), {Failed(0, 12030)}},
      {"reset in the middle of the body", put("reset=1000"), {Failed(0, 12030)}},
      {"accepts and never answers", {}, {timed_out},
       [this, &silent]() { port_ = silent.port(); Trust("ca.pem"); return true; }},
      // The report records the time-out; the run goes on.
      {"health probe slower than its time-out", {"--fault", "path=/lgLogUpload/health,delay=7000"},
       {}},
      {"answer slower than the receive time-out", put("delay=33000"), {timed_out}},
      {"server stops reading: slower than the send time-out", put("delay=40000"), {timed_out},
       [this, &noise]() { PutLog("big.log", noise(40 * kMiB)); return true; }},
      {"untrusted CA", {}, {tls_failure},
       [this]() { Trust("other-ca.pem"); return true; }},
      {"wrong host name", serve("wrong-host.pem"), {tls_failure}},
      {"expired certificate", serve("expired.pem"), {tls_failure}},
      {"certificate not yet valid", serve("not-yet-valid.pem"), {tls_failure}},
      // Staging fails: nothing is queued or sent, and the logs stay.
      {"disk full while the package is written", {}, {std::string(kIncomplete)},
       [this, &noise]() { PutLog("big.log", noise(256 * 1024)); return true; },
       e2e::SpawnOptions::WithFileSizeLimit(64 * 1024)},
      // Staging fails: the package without its manifest is removed, and the logs stay.
      {"disk full while the pending manifest is written", {}, {std::string(kIncomplete)},
       [&]() { return small_temp(stage_pages); }},
      {"a disk one page larger takes the manifest too", {}, {},
       [&]() { return small_temp(stage_pages + 1); }},
      // Read-only for root too: the upload folder cannot be made.
      {"read-only program folder", {}, {std::string(kError)},
       [this, &mounts]() {
         mounts.push_back(e2e::TestMount::ReadOnly(program_));
         return mounts.back()->mounted();
       }},
      {"no TRL folder: the reports alone travel", {}, {},
       [this]() { fs::remove_all(trl_); return true; }},
      {"path with spaces and non-ASCII characters", {}, {}, nullptr, {},
       fs::path("Program Files (x86)") / "Torvane ログ ü"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(program_);
    program_ = root_ / row.folder;
    trl_ = program_ / "TRL";
    queue_ = program_ / "TEMP" / "LogUpload";
    fs::create_directories(trl_);
    fs::copy_file(LOGFERRY_BINARY, program_ / "Logferry");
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
      for (const Upload& upload : e2e::ReadUploads(folder)) {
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
