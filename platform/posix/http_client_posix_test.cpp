// Contract tests of the HTTP client against a real HTTPS server on loopback, trusted through a
// throwaway CA.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/testing/http_exchange.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// One throwaway CA per test run, made by the project's script.
const fs::path& TestCaDirectory() {
  static const fs::path dir = [] {
    const fs::path path = fs::temp_directory_path() / ("tv_http_ca_" + std::to_string(getpid()));
    const std::string command = "bash '" + std::string(TV_SOURCE_DIR) +
                                "/scripts/make-test-ca.sh' '" + path.string() + "' >/dev/null";
    if (std::system(command.c_str()) != 0) return fs::path();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("tv_http_ca_" + std::to_string(getpid())),
                     ignored);
    });
    return path;
  }();
  return dir;
}

class TestServer {
 public:
  TestServer()
      : server_((TestCaDirectory() / "server.pem").c_str(),
                 (TestCaDirectory() / "server.key").c_str()) {}
  ~TestServer() { Stop(); }

  httplib::Server& http() { return server_; }

  void Start(const char* address = "127.0.0.1") {
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port(address));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the server loop runs, so a later Stop would wait forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

using Outcome = testing::HttpExchange;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestCaDirectory().empty()) GTEST_SKIP() << "openssl could not make a test CA";
  }

  std::unique_ptr<HttpClient> TrustingClient() {
    return NewSystemHttpClient({.extra_ca_file = TestCaDirectory() / "ca.pem"});
  }

  // A connection to 127.0.0.1:`port` in a session of a trusting client that the test keeps; null
  // (and a test failure) when a step fails.
  std::unique_ptr<HttpConnection> ConnectTo(std::uint16_t port,
                                            std::optional<HttpTimeouts> timeouts = std::nullopt) {
    client_ = TrustingClient();
    Error error;
    session_ = client_->OpenSession(u"ua", &error);
    if (!session_ || (timeouts && !session_->SetTimeouts(*timeouts, &error))) {
      ADD_FAILURE() << error.text;
      return nullptr;
    }
    auto connection = session_->Connect(u"127.0.0.1", port, &error);
    if (!connection) ADD_FAILURE() << error.text;
    return connection;
  }

  // Runs one request through every step, as far as the steps succeed.
  Outcome Run(HttpClient& client, std::u16string_view method, std::u16string_view path,
              std::span<const std::uint8_t> body = {}, std::u16string_view host = u"127.0.0.1",
              std::optional<HttpTimeouts> timeouts = std::nullopt,
              std::vector<std::u16string> accept = {}, std::u16string_view headers = u"",
              std::uint16_t port = 0) {
    Outcome outcome;
    std::unique_ptr<HttpSession> session = client.OpenSession(u"tvVantorHttp/1.0", &outcome.error);
    if (!session) return outcome;
    if (timeouts && !session->SetTimeouts(*timeouts, &outcome.error)) return outcome;
    std::unique_ptr<HttpConnection> connection =
        session->Connect(host, port != 0 ? port : server_.port(), &outcome.error);
    if (!connection) return outcome;
    return RunOn(*connection, method, path, body, accept, headers);
  }

  static Outcome RunOn(HttpConnection& connection, std::u16string_view method,
                       std::u16string_view path, std::span<const std::uint8_t> body = {},
                       const std::vector<std::u16string>& accept = {},
                       std::u16string_view headers = u"") {
    return testing::RunHttpRequest(connection, method, path, body, accept, headers);
  }

  TestServer server_;
  std::unique_ptr<HttpClient> client_;
  std::unique_ptr<HttpSession> session_;
};

TEST_F(HttpClientTest, GetAndPostReachTheServerAsTheWindowsServiceSendsThem) {
  std::string seen_accept;
  std::string seen_agent;
  std::string seen_post_length;
  std::string seen_post_type;
  std::string seen_post_body;
  std::string seen_custom;
  server_.http().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    seen_accept = req.has_header("Accept") ? req.get_header_value("Accept") : "(none)";
    seen_agent = req.get_header_value("User-Agent");
    seen_custom = req.get_header_value("X-Legacy-ID");
    res.set_content("hello", "application/octet-stream");
  });
  server_.http().Post("/lgdwn/sts/Main", [&](const httplib::Request& req, httplib::Response& res) {
    seen_post_length = req.get_header_value("Content-Length");
    seen_post_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "";
    seen_post_body = req.body;
    res.set_content("ABC\r\n", "text/plain");
  });
  server_.Start();
  auto client = TrustingClient();

  Outcome get = Run(*client, u"GET", u"/file", {}, u"127.0.0.1", std::nullopt, {},
                    u"X-Legacy-ID: 42\r\n");
  ASSERT_TRUE(get.complete) << get.error.text;
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, "hello");
  EXPECT_TRUE(get.length_present);
  EXPECT_EQ(get.length, "5");
  EXPECT_EQ(seen_accept, "(none)");
  EXPECT_EQ(seen_agent, "tvVantorHttp/1.0");
  EXPECT_EQ(seen_custom, "42");

  Outcome with_accept = Run(*client, u"GET", u"/file", {}, u"localhost", std::nullopt,
                            {u"application/octet-stream"});
  ASSERT_TRUE(with_accept.complete) << with_accept.error.text;
  EXPECT_EQ(seen_accept, "application/octet-stream");

  // An empty POST still announces its length (the server answers 400 otherwise).
  Outcome post = Run(*client, u"POST", u"/lgdwn/sts/Main");
  ASSERT_TRUE(post.complete) << post.error.text;
  EXPECT_EQ(post.status, 200u);
  EXPECT_EQ(post.body, "ABC\r\n");
  EXPECT_EQ(seen_post_length, "0");
  EXPECT_EQ(seen_post_type, "");

  const std::uint8_t payload[] = {'a', 0, 'b'};
  Outcome post_body = Run(*client, u"POST", u"/lgdwn/sts/Main", payload);
  ASSERT_TRUE(post_body.complete) << post_body.error.text;
  EXPECT_EQ(seen_post_length, "3");
  EXPECT_EQ(seen_post_body, std::string("a\0b", 3));
}

TEST_F(HttpClientTest, StatusCodesAndContentLengthPresenceAreReported) {
  server_.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204 && res.status != 304) res.set_content("body of error", "text/plain");
  });
  server_.http().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("no length here", 14);
      } else {
        sink.done();
      }
      return true;
    });
  });
  server_.Start();
  auto client = TrustingClient();

  for (const std::uint32_t status : {200u, 204u, 404u, 500u, 503u}) {
    SCOPED_TRACE(status);
    const std::string digits = std::to_string(status);
    Outcome outcome =
        Run(*client, u"GET", u"/status/" + std::u16string(digits.begin(), digits.end()));
    ASSERT_TRUE(outcome.complete) << outcome.error.text;
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.body, status == 204 ? "" : "body of error");
  }

  Outcome chunked = Run(*client, u"GET", u"/chunked");
  ASSERT_TRUE(chunked.complete) << chunked.error.text;
  EXPECT_FALSE(chunked.length_present);
  EXPECT_EQ(chunked.length, "");
  EXPECT_EQ(chunked.body, "no length here");
}

TEST_F(HttpClientTest, LargeBodyStreamsThroughIntact) {
  constexpr std::size_t kSize = 48 * 1024 * 1024 + 123;
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 7 + i / 65521) & 0xFF); };
  server_.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::string block(std::min<std::size_t>(length, 100000), '\0');
                               for (std::size_t i = 0; i < block.size(); ++i) {
                                 block[i] = byte_at(offset + i);
                               }
                               return sink.write(block.data(), block.size());
                             });
  });
  server_.Start();
  auto client = TrustingClient();

  Outcome outcome = Run(*client, u"GET", u"/big");
  ASSERT_TRUE(outcome.complete) << outcome.error.text;
  ASSERT_EQ(outcome.body.size(), kSize);
  EXPECT_EQ(outcome.length, std::to_string(kSize));
  std::size_t first_bad = kSize;
  for (std::size_t i = 0; i < kSize; ++i) {
    if (outcome.body[i] != byte_at(i)) {
      first_bad = i;
      break;
    }
  }
  EXPECT_EQ(first_bad, kSize);
}

// Peak resident memory of this process in KiB, after resetting the peak when the kernel allows.
long PeakResidentKiB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// AddressSanitizer keeps freed blocks in quarantine, so resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

TEST_F(HttpClientTest, MemoryStaysBoundedWhateverTheBodySize) {
  if (!kResidentMemoryIsMeaningful) GTEST_SKIP() << "resident memory is not measurable under ASan";
  constexpr std::size_t kSize = 256 * 1024 * 1024;
  server_.http().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               const std::string block(std::min<std::size_t>(length, 65536), 'h');
                               return sink.write(block.data(), block.size());
                             });
  });
  server_.Start();
  auto connection = ConnectTo(server_.port());
  ASSERT_TRUE(connection);
  Error error;
  auto request = connection->OpenRequest(u"GET", u"/huge", {}, true, &error);
  ASSERT_TRUE(request);
  const long before = PeakResidentKiB(true);
  ASSERT_TRUE(request->Send({}, &error)) << error.text;
  ASSERT_TRUE(request->ReceiveResponse(&error)) << error.text;
  std::vector<std::uint8_t> block(65536);
  std::uint64_t total = 0;
  while (true) {
    std::size_t read = 0;
    ASSERT_TRUE(request->ReadData(block, &read, &error)) << error.text;
    if (read == 0) break;
    total += read;
  }
  const long after = PeakResidentKiB(false);
  EXPECT_EQ(total, kSize);
  if (before < 0 || after < 0) GTEST_SKIP() << "no VmHWM in /proc/self/status";
  // A client that held the body would grow by 256 MiB.
  EXPECT_LT(after - before, 32 * 1024);
}

TEST_F(HttpClientTest, RequestsOfASessionReuseItsConnectionUntilItIsLost) {
  // Each request answers with the client port it came from, which names its connection.
  auto answer_port = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  };
  server_.http().Get("/port", answer_port);
  server_.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(std::string(100, 'x').data(), 100);
                               return false;  // the server closes the connection
                             });
  });
  server_.http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(8 << 20, "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               const std::string block(std::min<std::size_t>(length, 65536), 'b');
                               return sink.write(block.data(), block.size());
                             });
  });
  server_.http().set_keep_alive_timeout(1);
  server_.Start();
  auto connection = ConnectTo(server_.port());
  ASSERT_TRUE(connection);
  Error error;

  const Outcome first = RunOn(*connection, u"GET", u"/port");
  ASSERT_TRUE(first.complete) << first.error.text;
  const Outcome again = RunOn(*connection, u"GET", u"/port");
  ASSERT_TRUE(again.complete) << again.error.text;
  EXPECT_EQ(again.body, first.body) << "the second request opened a new connection";

  // A reused connection that breaks mid-body fails the read, and is not used again.
  const Outcome cut = RunOn(*connection, u"GET", u"/cut");
  ASSERT_TRUE(cut.received) << cut.error.text;
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.body, std::string(100, 'x'));
  EXPECT_EQ(cut.error.code, kHttpErrorConnectionError);
  const Outcome after_cut = RunOn(*connection, u"GET", u"/port");
  ASSERT_TRUE(after_cut.complete) << after_cut.error.text;
  EXPECT_NE(after_cut.body, first.body);

  // A request given up mid-body closes its connection: its unread bytes never reach the next.
  {
    auto big = connection->OpenRequest(u"GET", u"/big", {}, true, &error);
    ASSERT_TRUE(big);
    ASSERT_TRUE(big->Send({}, &error)) << error.text;
    ASSERT_TRUE(big->ReceiveResponse(&error)) << error.text;
    std::vector<std::uint8_t> block(4096);
    std::size_t read = 0;
    ASSERT_TRUE(big->ReadData(block, &read, &error)) << error.text;
    ASSERT_GT(read, 0u);
  }
  const Outcome after_abandon = RunOn(*connection, u"GET", u"/port");
  ASSERT_TRUE(after_abandon.complete) << after_abandon.error.text;
  EXPECT_NE(after_abandon.body, after_cut.body);
  EXPECT_EQ(after_abandon.body.find('b'), std::string::npos);

  // The server closes the idle connection when its keep-alive time is up; the next request
  // succeeds on a fresh connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Outcome after_idle = RunOn(*connection, u"GET", u"/port");
  ASSERT_TRUE(after_idle.complete) << after_idle.error.text;
  EXPECT_EQ(after_idle.status, 200u);
  EXPECT_NE(after_idle.body, after_abandon.body);
}

TEST_F(HttpClientTest, BodyCutShortOfItsLengthFailsAfterTheBytesThatCame) {
  server_.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(std::string(100, 'x').data(), 100);
                               return false;  // the server closes the connection
                             });
  });
  server_.Start();
  auto client = TrustingClient();

  Outcome outcome = Run(*client, u"GET", u"/cut");
  ASSERT_TRUE(outcome.received) << outcome.error.text;
  EXPECT_EQ(outcome.length, "1000");
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(outcome.body, std::string(100, 'x'));
  EXPECT_EQ(outcome.error.code, kHttpErrorConnectionError);
  EXPECT_FALSE(outcome.error.text.empty());
}

TEST_F(HttpClientTest, SilentServerEndsInTimeoutAtTheStepThatWaits) {
  std::atomic<bool> release{false};
  auto wait_for_release = [&release] {
    for (int i = 0; i < 100 && !release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  server_.http().Get("/no-answer", [&](const httplib::Request&, httplib::Response& res) {
    wait_for_release();
    res.set_content("late", "text/plain");
  });
  server_.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(std::string(1000, 's').data(), 1000);
                               wait_for_release();
                               return false;
                             });
  });
  server_.Start();
  auto client = TrustingClient();
  const HttpTimeouts short_timeouts{.resolve_ms = 2000, .connect_ms = 2000, .send_ms = 300,
                                    .receive_ms = 300};

  Outcome no_answer =
      Run(*client, u"GET", u"/no-answer", {}, u"127.0.0.1", short_timeouts);
  EXPECT_TRUE(no_answer.sent) << no_answer.error.text;
  EXPECT_FALSE(no_answer.received);
  EXPECT_EQ(no_answer.error.code, kHttpErrorTimeout);

  Outcome stall = Run(*client, u"GET", u"/stall", {}, u"127.0.0.1", short_timeouts);
  EXPECT_TRUE(stall.received) << stall.error.text;
  EXPECT_FALSE(stall.complete);
  EXPECT_EQ(stall.body.size(), 1000u);
  EXPECT_EQ(stall.error.code, kHttpErrorTimeout);
  release = true;
  server_.Stop();  // the handlers use this test's locals
}

TEST_F(HttpClientTest, HandshakeThatNeverCompletesFailsTheSendWithTimeout) {
  // A TCP listener that never accepts: the kernel completes the TCP handshake, TLS never starts.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  auto connection = ConnectTo(port, HttpTimeouts{.resolve_ms = 200, .connect_ms = 200, .send_ms = 200,
                                    .receive_ms = 200});
  ASSERT_TRUE(connection);
  Error error;
  auto request = connection->OpenRequest(u"GET", u"/", {}, true, &error);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->Send({}, &error));
  EXPECT_EQ(error.code, kHttpErrorTimeout) << error.text;
  ::close(listener);
}

TEST_F(HttpClientTest, UntrustedOrMismatchedCertificateIsRefused) {
  bool served = false;
  auto handler = [&](const httplib::Request&, httplib::Response& res) {
    served = true;
    res.set_content("secret", "text/plain");
  };
  server_.http().Get("/file", handler);
  server_.Start();
  TestServer unnamed;  // on an address the certificate does not name
  unnamed.http().Get("/file", handler);
  unnamed.Start("127.0.0.2");

  struct Case {
    const char* name;
    HttpClientOptions options;
    std::u16string host;
    std::uint16_t port;
  };
  const fs::path& ca = TestCaDirectory();
  const Case cases[] = {
      {"system roots only", {}, u"127.0.0.1", server_.port()},
      {"an unrelated CA", {.extra_ca_file = ca / "other-ca.pem"}, u"127.0.0.1", server_.port()},
      {"a missing CA file", {.extra_ca_file = ca / "absent.pem"}, u"127.0.0.1", server_.port()},
      {"a name the certificate lacks", {.extra_ca_file = ca / "ca.pem"}, u"127.0.0.2",
       unnamed.port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewSystemHttpClient(c.options);
    Outcome outcome = Run(*client, u"GET", u"/file", {}, c.host, std::nullopt, {}, u"", c.port);
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(outcome.error.code, kHttpErrorSecureFailure) << outcome.error.text;
  }
  EXPECT_FALSE(served);
}

TEST_F(HttpClientTest, RefusedConnectionAndBadArgumentsFailWithTheirCodes) {
  server_.Start();
  const std::uint16_t live_port = server_.port();
  server_.Stop();  // nothing listens on the port any more
  auto connection = ConnectTo(live_port);
  ASSERT_TRUE(connection);
  Error error;
  auto request = connection->OpenRequest(u"GET", u"/", {}, true, &error);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->Send({}, &error));
  EXPECT_EQ(error.code, kHttpErrorCannotConnect) << error.text;

  struct BadRequest {
    const char* name;
    std::u16string method;
    std::u16string path;
    std::uint32_t code;
  };
  const BadRequest bad_requests[] = {
      {"path without a leading slash", u"GET", u"lgdwn/sts/Main", kHttpErrorInvalidUrl},
      {"path with a line break", u"GET", u"/a\r\nX-Evil: 1", kHttpErrorInvalidUrl},
      {"path with a space", u"GET", u"/a b", kHttpErrorInvalidUrl},
      {"empty method", u"", u"/", kErrorInvalidParameter},
      {"method with a space", u"GET /x", u"/", kErrorInvalidParameter},
  };
  for (const BadRequest& bad : bad_requests) {
    SCOPED_TRACE(bad.name);
    Error bad_error;
    EXPECT_EQ(connection->OpenRequest(bad.method, bad.path, {}, true, &bad_error), nullptr);
    EXPECT_EQ(bad_error.code, bad.code);
  }

  for (const std::u16string host : {u"", u"evil.example/x", u"user@host", u"a b"}) {
    Error host_error;
    EXPECT_EQ(session_->Connect(host, 443, &host_error), nullptr);
  }

  auto fresh = connection->OpenRequest(u"GET", u"/", {}, true, &error);
  ASSERT_TRUE(fresh);
  for (const std::u16string_view header : {u"X-A: 1\nX-B: 2", u"NoColon", u": no name",
                                           u"X-A: a\rb"}) {
    Error header_error;
    EXPECT_FALSE(fresh->AddHeaders(header, &header_error));
    EXPECT_EQ(header_error.code, kErrorInvalidParameter);
  }
  std::uint32_t status = 0;
  EXPECT_FALSE(fresh->QueryStatusCode(&status, &error));
  EXPECT_EQ(error.code, kHttpErrorIncorrectHandleState);
  EXPECT_FALSE(fresh->ReceiveResponse(&error));
  EXPECT_EQ(error.code, kHttpErrorIncorrectHandleState);
}

TEST(HttpErrorMessageTest, ClientCodesHaveTextsOtherCodesNone) {
  for (const std::uint32_t code : {kHttpErrorTimeout, kHttpErrorCannotConnect,
                                   kHttpErrorSecureFailure, kHttpErrorCurlBase | 35u}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(HttpErrorMessage(code).empty());
  }
  EXPECT_EQ(HttpErrorMessage(kErrorAccessDenied), "");
  EXPECT_EQ(HttpErrorMessage(kErrorFileNotFound), "");
}

}  // namespace
}  // namespace platform
