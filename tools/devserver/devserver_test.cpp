// devserver's protocols and fault injection, seen through the platform HTTP client, and through
// a raw TLS client where a request must break the rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "logferry/package/package.h"
#include "platform/http_client.h"
#include "platform/testing/http_exchange.h"
#include "platform/testing/temp_folder.h"

// POSIX leaves this declaration to the program. The spawned servers inherit the test's environment
// through it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Error;

// Widens byte by byte, which is right for ASCII only; the methods, paths and headers passed here
// are ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

using Reply = platform::testing::HttpExchange;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Lower case and 36 characters long: the server takes uploads under no other form, and stored
// files are named after it.
constexpr const char* kGuid = "0f8e7d6c-5b4a-4938-8271-6a5b4c3d2e1f";
const std::string kUploadPath = std::string("/lgLogUpload/v1/") + kGuid;

// The header block the uploader sends.
std::u16string UploadHeaders(const std::string& created, const std::string& legacy_id) {
  return Wide("Content-Type: application/octet-stream\r\nX-Legacy-Created: " + created +
              "\r\nX-Legacy-ID: " + legacy_id + "\r\n");
}

// What a raw request got back: the status of the first line (0 when there was none) and the
// bytes after the headers.
struct RawReply {
  // Stays 0 when the connection, the handshake or the answer failed, so a comparison with an
  // expected status fails too.
  int status = 0;
  std::string body;
};

// The certificates and the release folder are made once and shared by the suite. The server
// process, the upload folder and the scratch folder belong to one test, so uploads and request
// numbers start afresh each time. A test calls `Start` first, then sends requests through
// `Request`, `Put` or `RawRequest`; `TearDown` stops a server that is still running.
class DevServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run side by side apart; the removal clears what an
    // earlier process with the same id may have left.
    base_ = fs::temp_directory_path() / ("tv_devserver_" + std::to_string(getpid()));
    fs::remove_all(base_);
    const std::string command = "bash '" + std::string(TV_SOURCE_DIR) +
                                "/scripts/make-test-ca.sh' '" + (base_ / "ca").string() +
                                "' >/dev/null";
    // A failure is only noted here, and `SetUp` then skips each test.
    ca_ready_ = std::system(command.c_str()) == 0;
    const fs::path root = base_ / "release";
    fs::create_directories(root / "data");
    std::ofstream(root / "updHeader.dat", std::ios::binary) << "header-list";
    std::ofstream(root / "updFiles.dat", std::ios::binary) << "files\n";
    // More than one 64 KiB block, so that sending it takes several reads and writes.
    std::ofstream(root / "data" / "Relaymain.exe", std::ios::binary) << std::string(300000, 'R');
    // Lies beside the release folder and is linked from inside it, for the test that neither `..`
    // nor a link leads out.
    std::ofstream(base_ / "secret.txt") << "outside the release";
    fs::create_symlink(base_ / "secret.txt", root / "data" / "link.txt");
  }
  static void TearDownTestSuite() { fs::remove_all(base_); }

  void SetUp() override {
    if (!ca_ready_) GTEST_SKIP() << "openssl could not make a test CA";
  }

  void TearDown() override {
    // The guard matters beyond tests without a server: `kill` with pid 0 would signal the test's
    // own process group.
    if (pid_ > 0) (void)Stop(SIGTERM);
  }

  // Sends `signal` to the server of Start and waits for its end: the exit status, or 128 plus the
  // signal that ended it.
  int Stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the server as reaped, so `TearDown` does not signal a process id that may by now
    // belong to something else.
    pid_ = 0;
    // For example, a server ended by SIGKILL (9) gives 137, which cannot be taken for the 0 of an
    // orderly exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Starts devserver with the release folder, the test certificate and `extra` arguments, and
  // reads the port from its first line.
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {DEVSERVER_EXE,
                                     "--cert", (base_ / "ca" / "server.pem").string(),
                                     "--key", (base_ / "ca" / "server.key").string(),
                                     "--root", (base_ / "release").string()};
    args.insert(args.end(), {"--upload-dir", uploads_.path().string()});
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // `argv` points into the strings of `args`, so `args` must not change from here until the
    // spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe, which is how the parent learns the port. Its stderr is
    // thrown away; tests that check error texts use `RunToEnd` instead.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // A failed ASSERT leaves only `Start`, not the test that called it. Callers that must not go
    // on wrap the call in `ASSERT_NO_FATAL_FAILURE`.
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // Reading blocks until the server reports that it listens, so no test needs to wait or retry.
    // The parent has closed its own write end by now; otherwise a server that died early would
    // leave the read waiting for ever instead of ending it.
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(line.starts_with("listening 127.0.0.1:")) << line;
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(20)));
  }

  // Each call builds its own client, session and connection, so no connection or timeout carries
  // over from an earlier request. When a step before the request fails, the reply holds only the
  // error.
  Reply Request(const std::string& method, const std::string& path,
                platform::HttpTimeouts timeouts = {}) {
    Reply reply;
    // Adds the test CA for this client alone; the server's certificate is verified against it.
    auto client = platform::NewSystemHttpClient({.extra_ca_file = base_ / "ca" / "ca.pem"});
    auto session = client->OpenSession(u"tvVantorHttp/1.0", &reply.error);
    if (!session || !session->SetTimeouts(timeouts, &reply.error)) return reply;
    auto connection = session->Connect(u"127.0.0.1", port_, &reply.error);
    if (!connection) return reply;
    return platform::testing::RunHttpRequest(*connection, Wide(method), Wide(path), {},
                                             {u"application/octet-stream"});
  }

  Reply Put(const std::string& path, std::string_view body, std::u16string_view headers,
            platform::HttpTimeouts timeouts = {}) {
    Reply reply;
    auto client = platform::NewSystemHttpClient({.extra_ca_file = base_ / "ca" / "ca.pem"});
    auto session = client->OpenSession(u"TorvaneLegacy-Log/1.0", &reply.error);
    if (!session || !session->SetTimeouts(timeouts, &reply.error)) return reply;
    auto connection = session->Connect(u"127.0.0.1", port_, &reply.error);
    if (!connection) return reply;
    // A view of the caller's bytes, not a copy: `body` must outlive the call, which matters when
    // `Put` runs on another thread.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                              body.size());
    return platform::testing::RunHttpRequest(*connection, u"PUT", Wide(path), bytes, {}, headers);
  }

  // Writes `request` as it is over TLS (the test CA verifies the server) and reads until the
  // server closes the connection, at most 10 s of silence.
  RawReply RawRequest(const std::string& request) {
    RawReply reply;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    const fs::path ca = base_ / "ca" / "ca.pem";
    // On an early return the status stays 0, which no test expects.
    if (!context || SSL_CTX_load_verify_locations(context.get(), ca.c_str(), nullptr) != 1) {
      return reply;
    }
    // Without this a client accepts a certificate that does not verify.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each single read, not the whole exchange, so a slow answer that keeps coming is not
    // cut off.
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Freed by hand further down, before the socket under it is closed.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    std::string received;
    // The socket blocks, so `SSL_write` returns only once the whole request is written. A server
    // that refused early and stopped reading would hold up a large one here.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ssl &&
        SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1 &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buffer[4096];
      int got = 0;
      while ((got = SSL_read(ssl.get(), buffer, sizeof(buffer))) > 0) received.append(buffer, got);
    }
    // `SSL_set_fd` does not hand over the descriptor, so freeing the session leaves it open and it
    // is closed separately.
    ssl.reset();
    ::close(fd);
    // `HTTP/1.1 ` takes 9 characters and the status the next 3, hence at least 12 are needed.
    if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) {
      reply.status = std::stoi(received.substr(9, 3));
    }
    // The first blank line ends the headers. The body is kept as it came over the wire; chunked
    // framing would not be removed.
    const std::size_t end = received.find("\r\n\r\n");
    if (end != std::string::npos) reply.body = received.substr(end + 4);
    return reply;
  }

  // A package of one report entry of `size` pseudo-random bytes (they do not compress).
  std::string Package(std::size_t size, unsigned seed = 1) {
    // A fixed seed gives the same bytes in each run, and different seeds give packages that can be
    // told apart.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    WriteFile(scratch_ / "report.json", bytes);
    logferry::PackageInfo info;
    // Each call reuses both scratch files. The package is returned as bytes, so an earlier one
    // stays valid after the next call.
    EXPECT_TRUE(logferry::write_package(
        package_services_, scratch_ / "p.tvlog",
        {{scratch_ / "report.json", u"System/report.json", logferry::kSourceReport}}, &info));
    return ReadFile(scratch_ / "p.tvlog");
  }

  // The names in the upload folder, sorted.
  std::vector<std::string> UploadFolder() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(uploads_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare the whole listing. The GUID
    // starts with a digit and so comes before `uploads.jsonl`.
    std::sort(names.begin(), names.end());
    return names;
  }

  // One element for each line of the record file. `getline` drops the line end, so a trailing
  // newline adds no empty record.
  std::vector<std::string> Records() {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(uploads_ / "uploads.jsonl"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  static std::string Download(const std::string& token, const std::string& file) {
    return "/lgdwn/fdl/Main/" + token + "/" + file;
  }

  // Static, because the suite's set-up runs before any fixture object exists.
  static inline fs::path base_;
  static inline bool ca_ready_ = false;
  // A new fixture object is made for each test, and with it empty folders.
  platform::testing::TempFolder uploads_;
  platform::testing::TempFolder scratch_;
  logferry::PackageServices package_services_{platform::SystemFileSystem(),
                                              platform::SystemHashProvider(),
                                              platform::SystemCompression(),
                                              platform::SystemClock()};
  // 0 while no server runs; `TearDown` relies on it.
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// A TCP socket listening on a loopback port the system picks, and that port; -1 when none.
int ListeningSocket(std::uint16_t* port) {
  // The port is left 0 in the address, which makes `bind` pick a free one; `getsockname` then
  // tells which.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    // `*port` is left as it was.
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Runs devserver to its end with `args`: the exit status, stdout and stderr.
struct Ended {
  // Stays -1 when the program could not be spawned, and also stands for an end by a signal.
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Output goes to files rather than pipes, so the child cannot block on a full pipe while the
// parent only waits for its end. The files in `folder` are truncated by each run, so one folder
// serves many runs in a row.
Ended RunToEnd(std::vector<std::string> args, const fs::path& folder) {
  // Must come before the pointers are collected, as inserting moves the strings.
  args.insert(args.begin(), DEVSERVER_EXE);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const fs::path out = folder / "run.out";
  const fs::path err = folder / "run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Ended ended;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    // A server that runs when it should have ended is ended after a minute (exit code -1).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    // `WNOHANG` returns 0 while the child still runs, which leaves room for the deadline check
    // between polls.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read only after the child has ended, when its output is complete.
  ended.out = ReadFile(out);
  ended.err = ReadFile(err);
  return ended;
}

// Runs the server once for each faulty or informational command line and compares exit code,
// stderr and stdout. In these cases 0 goes with help and version, 2 with a command line that is
// wrong in itself, and 1 with options that parse but name something unusable.
TEST_F(DevServerTest, ExitCodesAndErrorTexts) {
  platform::testing::TempFolder folder;
  const std::string cert = (base_ / "ca" / "server.pem").string();
  const std::string key = (base_ / "ca" / "server.key").string();
  const std::string root = (base_ / "release").string();
  const std::string missing = (folder / "missing").string();
  // A regular file that is neither PEM nor a folder, so it can stand in for a wrong certificate, a
  // wrong root and a wrong parent of the upload folder.
  const std::string plain = (base_ / "release" / "updFiles.dat").string();
  std::uint16_t busy_port = 0;
  // Held open until the end of the test, so the port is certain to be in use when its case runs.
  const int busy = ListeningSocket(&busy_port);
  ASSERT_GE(busy, 0);
  const std::string busy_text = std::to_string(busy_port);
  const std::string usage = "usage: devserver --cert FILE --key FILE --root DIR";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // exact, or the first line when the usage follows
    bool usage_follows = false;
    std::string out_start = "";  // empty: nothing on stdout
  };
  // The cases that exit with 1 give the required options and spoil just one of them, so the
  // message can only be about that one. `--cert` before `--version` shows that version wins over
  // the missing options.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "", false, usage},
      {{"-h"}, 0, "", false, usage},
      {{"--version"}, 0, "", false, "devserver " TV_PROJECT_VERSION ", source "},
      {{"--cert", cert, "--version"}, 0, "", false, "devserver " TV_PROJECT_VERSION ", source "},
      {{}, 2, "devserver: --cert, --key and --root (or --upload-dir alone) are required\n", true},
      {{"--cert"}, 2, "devserver: missing value after --cert\n", true},
      {{"--bogus", "x"}, 2, "devserver: unknown option '--bogus' (see --help)\n"},
      {{"--cert", cert, "--verbose"}, 2, "devserver: unknown option '--verbose' (see --help)\n"},
      {{"--cert", cert, "stray"}, 2, "devserver: unexpected argument 'stray' (see --help)\n"},
      {{"--token-change-after", "soon"},
       2,
       "devserver: bad value for --token-change-after: \"soon\"\n",
       true},
      {{"--port", "0"}, 2, "devserver: bad value for --port: \"0\"\n", true},
      {{"--port", "65536"}, 2, "devserver: bad value for --port: \"65536\"\n", true},
      {{"--port", "-1"}, 2, "devserver: bad value for --port: \"-1\"\n", true},
      {{"--port", "0x50"}, 2, "devserver: bad value for --port: \"0x50\"\n", true},
      {{"--cert", cert, "--key", key, "--root", root, "--port", busy_text},
       1,
       "devserver: cannot listen on 127.0.0.1:" + busy_text + ": Address already in use\n"},
      {{"--cert", cert, "--key", key, "--root", folder.path().string()},
       1,
       "devserver: " + folder.path().string() +
           ": not a published release: no file updHeader.dat (publish one with mkupdate "
           "RELEASE_DIR OUT_DIR)\n"},
      {{"--cert", missing, "--key", key, "--root", root},
       1,
       "devserver: " + missing + ": No such file or directory\n"},
      {{"--cert", cert, "--key", root, "--root", root},
       1,
       "devserver: " + root + ": Is a directory\n"},
      {{"--cert", cert, "--key", key, "--root", missing},
       1,
       "devserver: " + missing + ": No such file or directory\n"},
      {{"--cert", cert, "--key", key, "--root", plain},
       1,
       "devserver: " + plain + ": Not a directory\n"},
      {{"--cert", plain, "--key", key, "--root", root},
       1,
       "devserver: " + plain + ", " + key + ": not a PEM certificate chain and its private key\n"},
      {{"--cert", cert, "--key", key, "--root", root, "--upload-dir", plain + "/up"},
       1,
       "devserver: " + plain + "/up: Not a directory\n"},
  };
  for (const Case& c : cases) {
    // Names the case by its first and last argument; an empty list has neither and must not be
    // indexed.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " ... " + c.args.back());
    const Ended ended = RunToEnd(c.args, folder.path());
    EXPECT_EQ(ended.exit_code, c.exit_code);
    if (c.usage_follows) {
      // Only the start is compared, so the usage text can grow without touching this test.
      EXPECT_TRUE(ended.err.starts_with(c.err + "usage: devserver")) << ended.err;
    } else {
      EXPECT_EQ(ended.err, c.err);
    }
    if (c.out_start.empty()) {
      // Errors must not reach stdout, where a caller expects the `listening` line.
      EXPECT_EQ(ended.out, "");
    } else {
      EXPECT_TRUE(ended.out.starts_with(c.out_start)) << ended.out;
    }
  }
  ::close(busy);
}

// The port given is the one it listens on; a second server is refused it while the first runs,
// and a stopped server gives it back for the next.
TEST_F(DevServerTest, ListensOnTheGivenPortAgainAfterARestart) {
  platform::testing::TempFolder folder;
  std::uint16_t port = 0;
  // Only finds a free port number. It is closed before `Start`, or the server itself would be
  // refused the port.
  const int probe = ListeningSocket(&port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  const std::string port_text = std::to_string(port);
  // The second round is the restart: it fails if the stopped server's port were still held.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_NO_FATAL_FAILURE(Start({"--port", port_text}));
    EXPECT_EQ(port_, port);
    // `REL0001` is what the server hands out when no `--token` is given.
    EXPECT_EQ(Request("POST", "/lgdwn/sts/Main").body, "REL0001\r\n");
    // Differs from the first server in its folder, so the port is the only thing the two can
    // collide on.
    const Ended second = RunToEnd({"--cert", (base_ / "ca" / "server.pem").string(), "--key",
                                   (base_ / "ca" / "server.key").string(), "--upload-dir",
                                   (folder / "uploads").string(), "--port", port_text},
                                  folder.path());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err,
              "devserver: cannot listen on 127.0.0.1:" + port_text + ": Address already in use\n");
    // Also clears the process id, so the next round can start a server.
    EXPECT_EQ(Stop(SIGTERM), 0);
  }
}

// A stop signal lets an upload that is arriving end within the grace, and drops one that takes
// longer: either way the server exits with 0 and the upload folder holds only complete files.
TEST_F(DevServerTest, StopSignalsLeaveOnlyCompleteUploads) {
  // The size sets the times below: 200000 bytes take about 1 s at 200000 bytes per second and 10 s
  // at 20000.
  const std::string package = Package(200000);
  struct Case {
    const char* name;
    int signal;
    const char* rate;  // bytes per second the upload's body is read at
    bool stored;
  };
  const Case cases[] = {
      {"SIGTERM, the upload ends in about 1 s", SIGTERM, "200000", true},
      {"SIGINT, the upload would take 10 s", SIGINT, "20000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start({"--fault", std::string("path=") + kGuid + ",rate=" + c.rate}));
    Reply reply;
    // `Put` blocks until the answer, so it needs its own thread while this one sends the signal.
    // `reply` belongs to that thread until the join.
    std::thread client(
        [&] { reply = Put(kUploadPath, package, UploadHeaders("20240529162640", "A")); });
    // The signal comes once the body is arriving (its temporary file exists).
    bool arriving = false;
    // Up to 6000 waits of 10 ms, a minute. Signalling earlier could stop the server before the
    // upload had begun, and the test would show nothing.
    for (int wait = 0; wait < 6000 && !arriving; ++wait) {
      for (const std::string& name : UploadFolder()) arriving |= name.ends_with(".part");
      if (!arriving) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
    // whole test program.
    EXPECT_TRUE(arriving);
    // Waits for the server's end, so the folder is in its final state when it is checked.
    EXPECT_EQ(Stop(c.signal), 0);
    client.join();
    if (c.stored) {
      EXPECT_EQ(reply.status, 201u) << reply.error.text;
      EXPECT_EQ(UploadFolder(),
                (std::vector<std::string>{kGuid + std::string(".tvlog"), "uploads.jsonl"}));
      EXPECT_EQ(ReadFile(uploads_ / (kGuid + std::string(".tvlog"))), package);
      EXPECT_EQ(Records().size(), 1u);
    } else {
      EXPECT_FALSE(reply.complete);
      // Neither the `.part` file nor a record may remain.
      EXPECT_TRUE(UploadFolder().empty());
    }
    // Both rounds share the upload folder. A leftover file would spoil the next round's exact
    // listing.
    for (const auto& entry : fs::directory_iterator(uploads_.path())) fs::remove(entry.path());
  }
}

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

  // One path for each way a download can miss: wrong token, climbing out, following a link out, no
  // such file and another name in place of `Main`. All get the same 404.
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
    // `outside` occurs in the secret file's text, so its absence shows that no content leaked
    // along with the status.
    EXPECT_EQ(reply.body.find("outside"), std::string::npos);
  }
}

TEST_F(DevServerTest, TokenChangesAfterTheGivenNumberOfStatusQueries) {
  // With 2, the first two status queries get `OLD` and the third gets `NEW`.
  Start({"--token", "OLD", "--token-change-after", "2", "--next-token", "NEW"});
  EXPECT_EQ(Request("POST", "/lgdwn/sts/Main").body, "OLD\r\n");
  EXPECT_EQ(Request("POST", "/lgdwn/sts/Main").body, "OLD\r\n");
  EXPECT_EQ(Request("POST", "/lgdwn/sts/Main").body, "NEW\r\n");
  // Files stay reachable under both tokens.
  EXPECT_EQ(Request("GET", Download("OLD", "updFiles.dat")).status, 200u);
  EXPECT_EQ(Request("GET", Download("NEW", "updFiles.dat")).status, 200u);
}

TEST_F(DevServerTest, BodyFaultsReachTheClientAsDescribed) {
  // `req=N` counts the requests since the server started, so the requests below must keep their
  // order and number; one added in between would shift the later faults. The first fault goes by
  // path instead and takes request 1.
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
  // Truncation leaves the announced length alone, which is how the client can tell that the body
  // is short.
  EXPECT_EQ(truncated.length, "300000");
  EXPECT_FALSE(truncated.complete);
  EXPECT_EQ(truncated.body, std::string(10, 'R'));

  const Reply extra = Request("GET", files);  // 3
  ASSERT_TRUE(extra.complete) << extra.error.text;
  // 6 bytes of `files` and its newline plus 3 of filler; the length covers both, so the client
  // sees a complete answer.
  EXPECT_EQ(extra.length, "9");
  EXPECT_EQ(extra.body, "files\nXXX");

  const Reply short_length = Request("GET", files);  // 4: the client stops at the length
  ASSERT_TRUE(short_length.complete) << short_length.error.text;
  EXPECT_EQ(short_length.length, "3");
  EXPECT_EQ(short_length.body, "fil");

  const Reply long_length = Request("GET", files);  // 5: the body ends before the length
  // The server announces 100 and has 6 bytes, then breaks off, so the client is left 94 short.
  EXPECT_EQ(long_length.length, "100");
  EXPECT_FALSE(long_length.complete);
  EXPECT_EQ(long_length.body, "files\n");

  const Reply no_length = Request("GET", files);  // 6
  ASSERT_TRUE(no_length.complete) << no_length.error.text;
  // Sent in chunks, so the end is marked by the last chunk and the body still counts as complete.
  EXPECT_FALSE(no_length.length_present);
  EXPECT_EQ(no_length.body, "files\n");

  const Reply reset = Request("GET", relaymain);  // 7
  EXPECT_TRUE(reset.received);
  EXPECT_FALSE(reset.complete);
  // An upper bound only: a reset may cost the client bytes that were already on their way.
  EXPECT_LE(reset.body.size(), 1000u);
  EXPECT_EQ(reset.error.code, platform::kHttpErrorConnectionError) << reset.error.text;

  const Reply clean = Request("GET", relaymain);  // 8: no fault left
  EXPECT_TRUE(clean.complete);
  EXPECT_EQ(clean.body.size(), 300000u);
}

TEST_F(DevServerTest, ConnectionFaultsEndTheRequestAtTheStepThatWaits) {
  const fs::path fault_file = base_ / "faults.txt";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server starts. Each line applies once: the first request uses up the reset, the second then
  // meets the delay.
  std::ofstream(fault_file) << "# read before every request\n"
                               "path=/lgdwn/sts/Main,times=1,reset\n"
                               "path=/lgdwn/sts/Main,times=1,delay=1500\n";
  Start({"--fault-file", fault_file.string()});
  // The 300 ms wait for an answer is well below the 1500 ms delay, so the second request must time
  // out.
  const platform::HttpTimeouts short_receive{.send_ms = 1000, .receive_ms = 300};

  const Reply reset = Request("POST", "/lgdwn/sts/Main", short_receive);
  // The reset comes before any answer, so not even the headers arrive.
  EXPECT_FALSE(reset.received);
  EXPECT_NE(reset.error.code, platform::kErrorSuccess);

  const Reply late = Request("POST", "/lgdwn/sts/Main", short_receive);
  // Sent but not received: the timeout struck while waiting for the answer, not while sending.
  EXPECT_TRUE(late.sent);
  EXPECT_FALSE(late.received);
  EXPECT_EQ(late.error.code, platform::kHttpErrorTimeout) << late.error.text;

  // A changed file replaces the faults.
  std::ofstream(fault_file) << "path=/lgdwn/sts/Main,status=500\n";
  // Shows that the running server picks the new file up without a restart.
  EXPECT_EQ(Request("POST", "/lgdwn/sts/Main").status, 500u);
}

// A paced body arrives whole, in both directions, and cannot arrive sooner than its rate allows:
// a lower bound that a slow or busy machine only makes easier to meet.
TEST_F(DevServerTest, PacedBodiesArriveWholeAtTheirRate) {
  // At 300000 bytes per second, the 300000 bytes of either body take at least one second.
  Start({"--fault", "path=data/Relaymain.exe,rate=300000", "--fault",
         std::string("path=") + kGuid + ",rate=300000"});
  const std::string package = Package(300000);
  struct Case {
    const char* name;
    std::function<Reply()> request;
    std::uint32_t status;
    std::string body;
  };
  const Case cases[] = {
      {"download", [&] { return Request("GET", Download("REL0001", "data/Relaymain.exe")); }, 200,
       std::string(300000, 'R')},
      {"upload", [&] { return Put(kUploadPath, package, UploadHeaders("20240529162640", "A")); },
       201, std::string("stored ") + kGuid + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the connection is made, so connecting only lengthens the measured time and
    // cannot break the lower bound.
    const auto start = std::chrono::steady_clock::now();
    const Reply reply = c.request();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply.complete) << reply.error.text;
    EXPECT_EQ(reply.status, c.status);
    // Compared as a boolean, so a mismatch does not print 300000 characters.
    EXPECT_TRUE(reply.body == c.body);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(ReadFile(uploads_ / (kGuid + std::string(".tvlog"))), package);
}

TEST_F(DevServerTest, StoresAVerifiedUploadUnderItsGuidAndRecordsIt) {
  Start({});
  const std::string package = Package(200000);
  const Reply reply = Put(kUploadPath, package, UploadHeaders("20240529162640", "User_01-x"));
  ASSERT_TRUE(reply.complete) << reply.error.text;
  EXPECT_EQ(reply.status, 201u);
  EXPECT_EQ(reply.body, std::string("stored ") + kGuid + "\n");

  const std::string stored = kGuid + std::string(".tvlog");
  EXPECT_EQ(UploadFolder(), (std::vector<std::string>{stored, "uploads.jsonl"}));
  EXPECT_EQ(ReadFile(uploads_ / stored), package);
  logferry::PackageInfo info;
  // Checks the stored file independently of the server and yields the digest that the record must
  // show.
  ASSERT_TRUE(logferry::verify_package(package_services_, uploads_ / stored, &info));
  // Compares the whole line, so field order and spacing are part of what is tested. The request
  // number is 1 because the upload is the server's first request.
  EXPECT_EQ(Records(),
            (std::vector<std::string>{
                std::string("{\"request\":1,\"guid\":\"") + kGuid + "\",\"size\":" +
                std::to_string(package.size()) + ",\"sha256\":\"" +
                platform::DigestToHex(info.sha256, false) +
                "\",\"entries\":1,\"replaced\":false,\"headers\":{\"Content-Type\":"
                "\"application/octet-stream\",\"X-Legacy-Created\":\"20240529162640\","
                "\"X-Legacy-ID\":\"User_01-x\"}}"}));

  const Reply health = Request("HEAD", "/lgLogUpload/health");
  ASSERT_TRUE(health.complete) << health.error.text;
  EXPECT_EQ(health.status, 200u);
}

TEST_F(DevServerTest, RepeatedGuidIsAcceptedAndReplacesTheStoredCopy) {
  Start({});
  const std::string first = Package(1000, 1);
  const std::string second = Package(2000, 2);
  // 201 for a new GUID, 200 below for one that is already stored.
  EXPECT_EQ(Put(kUploadPath, first, UploadHeaders("20240529162640", "unknown")).status, 201u);
  const Reply again = Put(kUploadPath, second, UploadHeaders("20240530080000", "unknown"));
  ASSERT_TRUE(again.complete) << again.error.text;
  EXPECT_EQ(again.status, 200u);

  const std::string stored = kGuid + std::string(".tvlog");
  // One package file but two records: the file is replaced, while the record file only grows.
  EXPECT_EQ(UploadFolder(), (std::vector<std::string>{stored, "uploads.jsonl"}));
  EXPECT_EQ(ReadFile(uploads_ / stored), second);
  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("\"replaced\":false"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("\"size\":" + std::to_string(second.size()) + ","), std::string::npos);
  EXPECT_NE(records[1].find("\"replaced\":true"), std::string::npos) << records[1];
}

// A refused upload leaves no trace, and in particular does not replace what a GUID already holds.
TEST_F(DevServerTest, UploadThatDoesNotVerifyIsRefusedAndKeepsTheStoredCopy) {
  Start({});
  const std::string good = Package(5000);
  // An ASSERT, since the cases below are about keeping this stored copy.
  ASSERT_EQ(Put(kUploadPath, good, UploadHeaders("20240529162640", "A")).status, 201u);
  const std::string stored = kGuid + std::string(".tvlog");

  std::string flipped = good;
  flipped[flipped.size() - 10] ^= 0x01;  // inside the entry's bytes: digest mismatch
  // Damage inside, a byte too many, and a package cut to 63 bytes: each must be noticed by
  // verification, as the headers are in order.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"flipped byte", flipped},
      {"byte appended", good + "x"},
      {"63 bytes", good.substr(0, 63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Put(kUploadPath, c.body, UploadHeaders("20240529162640", "A"));
    ASSERT_TRUE(reply.complete) << reply.error.text;
    EXPECT_EQ(reply.status, 422u);
    EXPECT_TRUE(reply.body.starts_with("package does not verify: ")) << reply.body;
    // The exact listing also shows that no temporary file of the refused upload stays behind.
    EXPECT_EQ(UploadFolder(), (std::vector<std::string>{stored, "uploads.jsonl"}));
    EXPECT_EQ(ReadFile(uploads_ / stored), good);
  }
  // Only the good upload was recorded; the three refused ones added nothing.
  EXPECT_EQ(Records().size(), 1u);
}

// Requests the platform client cannot make: a missing length, repeated or malformed headers.
// Refusals come before the body is read; the client still gets the answer while it sends.
TEST_F(DevServerTest, UploadHeadersAreCheckedAsTheUploaderSendsThem) {
  Start({});
  // Larger than the socket buffers hold: the server must read on after refusing, or the client
  // would be reset while it still sends and never see the answer.
  const std::string package = Package(8 << 20);
  const std::string length = "Content-Length: " + std::to_string(package.size()) + "\r\n";
  const std::string type = "Content-Type: application/octet-stream\r\n";
  const std::string created = "X-Legacy-Created: 20240529162640\r\n";
  const std::string id = "X-Legacy-ID: ABC\r\n";
  // `body` says whether the package follows the headers. It is left out where the request gives no
  // usable length or only claims one that is too large. 67108865 is 64 MiB (67108864) plus one
  // byte, the smallest length above the limit.
  const struct {
    const char* name;
    std::string headers;
    bool body;
    int status;
    std::string answer;
  } cases[] = {
      {"no length", type + created + id, false, 411, "length required\n"},
      {"chunked", "Transfer-Encoding: chunked\r\n" + type + created + id, false, 411,
       "length required\n"},
      {"over 64 MiB, no body sent", "Content-Length: 67108865\r\n" + type + created + id, false,
       413, "package too large\n"},
      {"length not a number", "Content-Length: 3000x\r\n" + type + created + id, false, 400,
       "bad header Content-Length\n"},
      {"no type", length + created + id, true, 400, "bad header Content-Type\n"},
      {"other type", length + "Content-Type: text/plain\r\n" + created + id, true, 400,
       "bad header Content-Type\n"},
      {"type twice", length + type + type + created + id, true, 400, "bad header Content-Type\n"},
      {"no time stamp", length + type + id, true, 400, "bad header X-Legacy-Created\n"},
      {"13 digits", length + type + "X-Legacy-Created: 2024052916264\r\n" + id, true, 400,
       "bad header X-Legacy-Created\n"},
      {"month 13", length + type + "X-Legacy-Created: 20241329162640\r\n" + id, true, 400,
       "bad header X-Legacy-Created\n"},
      {"id twice", length + type + created + id + id, true, 400, "bad header X-Legacy-ID\n"},
      {"id with a dot", length + type + created + "X-Legacy-ID: a.b\r\n", true, 400,
       "bad header X-Legacy-ID\n"},
      {"id of 33", length + type + created + "X-Legacy-ID: " + std::string(33, 'a') + "\r\n",
       true, 400, "bad header X-Legacy-ID\n"},
      {"empty id", length + type + created + "X-Legacy-ID: \r\n", true, 201,
       std::string("stored ") + kGuid + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `Connection: close` makes the server close after its answer; `RawRequest` reads until then
    // and would otherwise sit out its 10 s timeout.
    const RawReply reply =
        RawRequest("PUT " + kUploadPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                   c.headers + "\r\n" + (c.body ? package : ""));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  // Of all the cases only the empty id is accepted, so one package and one record are left.
  EXPECT_EQ(UploadFolder(),
            (std::vector<std::string>{kGuid + std::string(".tvlog"), "uploads.jsonl"}));
  // An ASSERT, because the next line indexes the first record.
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].find("\"X-Legacy-ID\":\"\""), std::string::npos) << Records()[0];
}

TEST_F(DevServerTest, OnlyLowerCaseGuidPathsTakeUploads) {
  Start({});
  const std::string package = Package(100);
  // Each path spoils the valid one in a single respect: case, length, a separator, an extra
  // segment, or the version part.
  const std::string wrong[] = {
      "/lgLogUpload/v1/0F8E7D6C-5B4A-4938-8271-6A5B4C3D2E1F",  // upper case
      kUploadPath.substr(0, kUploadPath.size() - 1),             // 35 characters
      kUploadPath + "0",                                         // 37 characters
      "/lgLogUpload/v1/0f8e7d6c+5b4a-4938-8271-6a5b4c3d2e1f",
      kUploadPath + "/x",
      std::string("/lgLogUpload/v2/") + kGuid,
      std::string("/lgLogUpload/") + kGuid,
  };
  for (const std::string& path : wrong) {
    SCOPED_TRACE(path);
    const Reply reply = Put(path, package, UploadHeaders("20240529162640", "A"));
    // The client must get the full 404 answer although it sent a body that nobody wanted.
    ASSERT_TRUE(reply.complete) << reply.error.text;
    EXPECT_EQ(reply.status, 404u);
  }
  // The right path with the wrong method is refused as well.
  EXPECT_EQ(Request("GET", kUploadPath).status, 404u);
  EXPECT_TRUE(UploadFolder().empty());
}

TEST_F(DevServerTest, UploadFaultsFailTheUploadAndStoreNothing) {
  // The first fault is used up by request 1; the second waits for request 2 by number.
  Start({"--fault", std::string("path=") + kGuid + ",times=1,status=500",
         "--fault", "req=2,reset=1000"});
  const std::string package = Package(300000);
  const std::u16string headers = UploadHeaders("20240529162640", "A");

  const Reply failed = Put(kUploadPath, package, headers);  // request 1
  ASSERT_TRUE(failed.complete) << failed.error.text;
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "fault 500\n");

  const Reply reset = Put(kUploadPath, package, headers);  // 2: reset after 1000 body bytes
  EXPECT_FALSE(reset.received);
  EXPECT_NE(reset.error.code, platform::kErrorSuccess);
  // Checked after both failures: neither the refused nor the interrupted upload left a file or a
  // record.
  EXPECT_TRUE(UploadFolder().empty());

  const Reply clean = Put(kUploadPath, package, headers);  // 3: no fault left
  // 201 rather than 200 confirms that nothing was stored under this GUID before.
  EXPECT_EQ(clean.status, 201u) << clean.error.text;
  EXPECT_EQ(ReadFile(uploads_ / (kGuid + std::string(".tvlog"))), package);
}

}  // namespace
