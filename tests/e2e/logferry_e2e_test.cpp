// What only the Linux build of Logferry shows: packages, the queue and leftovers, the logs'
// bounds, its reports, its command line and its English reasons on stderr, as its standard output
// and devserver's store tell them. What other users and processes can do to a run is in
// logferry_hostile_e2e_test.cpp, the scenarios both runners run in logferry_e2e_scenarios.cpp;
// this test program runs them all on Linux.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "tests/e2e/logferry_fixture.h"
#include "tests/e2e/runner.h"
#include "tests/e2e/spawn.h"
#include "tests/e2e/upload_support.h"

namespace e2e {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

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

INSTANTIATE_TEST_SUITE_P(, LogferryEndToEnd, ::testing::Values(RunnerKind::kLinux), RunnerName);

TEST_P(LogferryEndToEnd, NoLogsSendOnePackageOfTheThreeReports) {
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

TEST_P(LogferryEndToEnd, LogsOf30And30And10MiBTravelInTwoPackagesAndAreDeleted) {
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

TEST_P(LogferryEndToEnd, ALogOneByteOverTheCapStaysAndIsCounted) {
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

TEST_P(LogferryEndToEnd, LeftoversAreSentOldestFirstBeforeCollecting) {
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

TEST_P(LogferryEndToEnd, TheOlderOfTwoRefusedWith500StopsTheRun) {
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

TEST_P(LogferryEndToEnd, APackageWhoseManifestWasDeletedStopsBeforeAnyRequest) {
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
TEST_P(LogferryEndToEnd, ALogWrittenToAfterCollectionStaysAndIsSentAgain) {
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

TEST_P(LogferryEndToEnd, TenThousandSmallLogsTravelInTwoPackages) {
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
TEST_P(LogferryEndToEnd, AJapaneseFileNameIsDeliveredOnceThenDeleted) {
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

// A redirected health probe is followed. A redirected upload cannot send its streamed package
// again: it fails, and the package waits for the next start.
TEST_P(LogferryEndToEnd, RedirectsAreFollowedExceptForAStreamedUpload) {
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

// A failure's status text carries only codes; stderr says which server was tried, where its
// address came from and the library's reason, or what to fix in the settings file.
TEST_P(LogferryEndToEnd, FailuresSayWhyOnStderr) {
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
           "\nextra_ca_file = " + (runner().Ca() / "other-ca.pem").string() + "\n",
       Failed(0, 12175),
       {"sending ", ".tvlog to 127.0.0.1:" + std::to_string(port_) + from_settings,
        "other-ca.pem): SSL certificate problem: unable to get local issuer certificate"}},
      {"a host that does not resolve",
       "server_host = update.torvane.invalid\nextra_ca_file = " +
           (runner().Ca() / "ca.pem").string() + "\n",
       Failed(0, 12007),
       {".tvlog to update.torvane.invalid:443" + from_settings,
        "ca.pem): Could not resolve host: update.torvane.invalid"}},
      {"no settings file: the built-in host",
       "",
       Failed(0, 12007),
       {".tvlog to update.torvane.invalid:443 (no Logferry.settings beside the program: the "
        "built-in default host): Could not resolve host"}},
      {"a bad settings file",
       "server_host = 127.0.0.1\nserver_port = 99999\n",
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
TEST_P(LogferryEndToEnd, HelpAndVersionAnswerWithoutARun) {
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
TEST_P(LogferryEndToEnd, ReportsCarryNoAddressAdapterNameOrProxy) {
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

}  // namespace
}  // namespace e2e
