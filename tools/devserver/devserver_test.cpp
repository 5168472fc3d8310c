// devserver's protocol and fault injection, seen through the platform HTTP client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/testing/http_exchange.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Error;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

using Reply = platform::testing::HttpExchange;

class DevServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("tv_devserver_" + std::to_string(getpid()));
    fs::remove_all(base_);
    const std::string command = "bash '" + std::string(TV_SOURCE_DIR) +
                                "/scripts/make-test-ca.sh' '" + (base_ / "ca").string() +
                                "' >/dev/null";
    ca_ready_ = std::system(command.c_str()) == 0;
    const fs::path root = base_ / "release";
    fs::create_directories(root / "data");
    std::ofstream(root / "updHeader.dat", std::ios::binary) << "header-list";
    std::ofstream(root / "updFiles.dat", std::ios::binary) << "files\n";
    std::ofstream(root / "data" / "Relaymain.exe", std::ios::binary) << std::string(300000, 'R');
    std::ofstream(base_ / "secret.txt") << "outside the release";
    fs::create_symlink(base_ / "secret.txt", root / "data" / "link.txt");
  }
  static void TearDownTestSuite() { fs::remove_all(base_); }

  void SetUp() override {
    if (!ca_ready_) GTEST_SKIP() << "openssl could not make a test CA";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Starts devserver with the release folder, the test certificate and `extra` arguments, and
  // reads the port from its first line.
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {DEVSERVER_EXE,
                                     "--cert", (base_ / "ca" / "server.pem").string(),
                                     "--key", (base_ / "ca" / "server.key").string(),
                                     "--root", (base_ / "release").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(line.starts_with("listening 127.0.0.1:")) << line;
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(20)));
  }

  Reply Request(const std::string& method, const std::string& path,
                platform::HttpTimeouts timeouts = {}) {
    Reply reply;
    auto client = platform::NewSystemHttpClient({.extra_ca_file = base_ / "ca" / "ca.pem"});
    auto session = client->OpenSession(u"tvVantorHttp/1.0", &reply.error);
    if (!session || !session->SetTimeouts(timeouts, &reply.error)) return reply;
    auto connection = session->Connect(u"127.0.0.1", port_, &reply.error);
    if (!connection) return reply;
    return platform::testing::RunHttpRequest(*connection, Wide(method), Wide(path), {},
                                             {u"application/octet-stream"});
  }

  static std::string Download(const std::string& token, const std::string& file) {
    return "/lgdwn/fdl/Main/" + token + "/" + file;
  }

  static inline fs::path base_;
  static inline bool ca_ready_ = false;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

TEST_F(DevServerTest, ServesTheTokenAndTheReleaseFilesOnly) {
  Start({"--token", "TOK1"});
  const Reply status = Request("POST", "/lgdwn/sts/Main");
  ASSERT_TRUE(status.complete) << status.error.text;
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, "TOK1\r\n");

  const Reply file = Request("GET", Download("TOK1", "data/Relaymain.exe"));
  ASSERT_TRUE(file.complete) << file.error.text;
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.length, "300000");
  EXPECT_EQ(file.body, std::string(300000, 'R'));

  const std::string refused[] = {
      Download("OTHER", "updFiles.dat"),       // a token never handed out
      Download("TOK1", "../secret.txt"),        // out of the release folder
      Download("TOK1", "data/link.txt"),        // a link out of the release folder
      Download("TOK1", "data/absent.exe"),
      "/lgdwn/fdl/External/TOK1/updFiles.dat",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    const Reply reply = Request("GET", path);
    EXPECT_EQ(reply.status, 404u) << reply.error.text;
    EXPECT_EQ(reply.body.find("outside"), std::string::npos);
  }
}

TEST_F(DevServerTest, TokenChangesAfterTheGivenNumberOfStatusQueries) {
  Start({"--token", "OLD", "--token-change-after", "2", "--next-token", "NEW"});
  EXPECT_EQ(Request("POST", "/lgdwn/sts/Main").body, "OLD\r\n");
  EXPECT_EQ(Request("POST", "/lgdwn/sts/Main").body, "OLD\r\n");
  EXPECT_EQ(Request("POST", "/lgdwn/sts/Main").body, "NEW\r\n");
  // Files stay reachable under both tokens.
  EXPECT_EQ(Request("GET", Download("OLD", "updFiles.dat")).status, 200u);
  EXPECT_EQ(Request("GET", Download("NEW", "updFiles.dat")).status, 200u);
}

TEST_F(DevServerTest, BodyFaultsReachTheClientAsDescribed) {
  Start({"--fault", "path=updHeader.dat,status=503",
         "--fault", "req=2,truncate=10",
         "--fault", "req=3,extra=3",
         "--fault", "req=4,length=3",
         "--fault", "req=5,length=100",
         "--fault", "req=6,no-length",
         "--fault", "req=7,reset=1000"});
  const std::string relaymain = Download("REL0001", "data/Relaymain.exe");
  const std::string files = Download("REL0001", "updFiles.dat");

  const Reply failed = Request("GET", Download("REL0001", "updHeader.dat"));  // request 1
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.body, "fault 503\n");

  const Reply truncated = Request("GET", relaymain);  // 2
  EXPECT_EQ(truncated.length, "300000");
  EXPECT_FALSE(truncated.complete);
  EXPECT_EQ(truncated.body, std::string(10, 'R'));

  const Reply extra = Request("GET", files);  // 3
  ASSERT_TRUE(extra.complete) << extra.error.text;
  EXPECT_EQ(extra.length, "9");
  EXPECT_EQ(extra.body, "files\nXXX");

  const Reply short_length = Request("GET", files);  // 4: the client stops at the length
  ASSERT_TRUE(short_length.complete) << short_length.error.text;
  EXPECT_EQ(short_length.length, "3");
  EXPECT_EQ(short_length.body, "fil");

  const Reply long_length = Request("GET", files);  // 5: the body ends before the length
  EXPECT_EQ(long_length.length, "100");
  EXPECT_FALSE(long_length.complete);
  EXPECT_EQ(long_length.body, "files\n");

  const Reply no_length = Request("GET", files);  // 6
  ASSERT_TRUE(no_length.complete) << no_length.error.text;
  EXPECT_FALSE(no_length.length_present);
  EXPECT_EQ(no_length.body, "files\n");

  const Reply reset = Request("GET", relaymain);  // 7
  EXPECT_TRUE(reset.received);
  EXPECT_FALSE(reset.complete);
  EXPECT_LE(reset.body.size(), 1000u);
  EXPECT_EQ(reset.error.code, platform::kHttpErrorConnectionError) << reset.error.text;

  const Reply clean = Request("GET", relaymain);  // 8: no fault left
  EXPECT_TRUE(clean.complete);
  EXPECT_EQ(clean.body.size(), 300000u);
}

TEST_F(DevServerTest, ConnectionFaultsEndTheRequestAtTheStepThatWaits) {
  const fs::path fault_file = base_ / "faults.txt";
  std::ofstream(fault_file) << "# read before every request\n"
                               "path=/lgdwn/sts/Main,times=1,reset\n"
                               "path=/lgdwn/sts/Main,times=1,delay=1500\n";
  Start({"--fault-file", fault_file.string()});
  const platform::HttpTimeouts short_receive{.send_ms = 1000, .receive_ms = 300};

  const Reply reset = Request("POST", "/lgdwn/sts/Main", short_receive);
  EXPECT_FALSE(reset.received);
  EXPECT_NE(reset.error.code, platform::kErrorSuccess);

  const Reply late = Request("POST", "/lgdwn/sts/Main", short_receive);
  EXPECT_TRUE(late.sent);
  EXPECT_FALSE(late.received);
  EXPECT_EQ(late.error.code, platform::kHttpErrorTimeout) << late.error.text;

  // A changed file replaces the faults.
  std::ofstream(fault_file) << "path=/lgdwn/sts/Main,status=500\n";
  EXPECT_EQ(Request("POST", "/lgdwn/sts/Main").status, 500u);
}

}  // namespace
