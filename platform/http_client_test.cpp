// Contract tests of the HTTP client against real HTTPS servers on loopback, trusted through a
// throwaway CA. Nothing here depends on the backend: the same tests hold for every platform's
// client.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/testing/http_exchange.h"
#include "platform/testing/https_test_server.h"
#include "platform/testing/test_platform.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using Outcome = testing::HttpExchange;
using testing::HttpsTestServer;
using testing::Seen;
using testing::TestCaDirectory;
using testing::UntrustedCaDirectory;

// Each test gets a fresh fixture, so a server of its own. A test adds its routes, calls Start(),
// and then talks to the server in one of two ways: Run() opens a new session for one request,
// while ConnectTo() and RunOn() send several requests over one connection. The server must be
// started first, because both ways need its port.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp() keeps the test body from running, so no test has to check for the
    // CA itself.
    if (TestCaDirectory().empty()) GTEST_SKIP() << "openssl could not make a test CA";
  }

  // Each call builds a new client, so two calls in one test give clients that are separate
  // objects.
  std::unique_ptr<HttpClient> TrustingClient() {
    return NewSystemHttpClient({.extra_ca_file = TestCaDirectory() / "ca.pem"});
  }

  // A connection to 127.0.0.1:`port` in a session of a trusting client that the test keeps; null
  // (and a test failure) when a step fails.
  std::unique_ptr<HttpConnection> ConnectTo(std::uint16_t port,
                                            std::optional<HttpTimeouts> timeouts = std::nullopt) {
    // The client and the session go into members because the returned connection is used after
    // this function returns. A second call in the same test replaces both.
    client_ = TrustingClient();
    Error error;
    session_ = client_->OpenSession(u"ua", &error);
    // The null check comes first, so SetTimeouts() is called only on a real session. The time-outs
    // are set before Connect(), so they are in place before the connection exists.
    if (!session_ || (timeouts && !session_->SetTimeouts(*timeouts, &error))) {
      ADD_FAILURE() << error.text;
      return nullptr;
    }
    // The host is the address itself, so no name has to be looked up, and the certificate has to
    // cover 127.0.0.1.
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
    // The same Outcome carries the error of whichever step fails first. An early return leaves its
    // other fields as they were constructed, so a test can tell how far the request got.
    Outcome outcome;
    std::unique_ptr<HttpSession> session = client.OpenSession(u"test-agent/1.0", &outcome.error);
    if (!session) return outcome;
    if (timeouts && !session->SetTimeouts(*timeouts, &outcome.error)) return outcome;
    // Port 0 stands for the fixture's own server. Its port is read here, at the time of the call,
    // and not when the arguments are written.
    std::unique_ptr<HttpConnection> connection =
        session->Connect(host, port != 0 ? port : server_.port(), &outcome.error);
    if (!connection) return outcome;
    // The session and the connection are locals and end with this call. Tests about connection
    // reuse therefore go through RunOn() on a connection they hold.
    return RunOn(*connection, method, path, body, accept, headers);
  }

  // It uses nothing of the fixture, only the connection it is given, so successive calls on one
  // connection show what one request leaves behind for the next.
  static Outcome RunOn(HttpConnection& connection, std::u16string_view method,
                       std::u16string_view path, std::span<const std::uint8_t> body = {},
                       const std::vector<std::u16string>& accept = {},
                       std::u16string_view headers = u"") {
    return testing::RunHttpRequest(connection, method, path, body, accept, headers);
  }

  // Members are destroyed in reverse order, so the session goes first, then the client, and the
  // server last.
  HttpsTestServer server_;
  std::unique_ptr<HttpClient> client_;
  std::unique_ptr<HttpSession> session_;
};

TEST_F(HttpClientTest, GetAndPostReachTheServerAsTheWindowsServiceSendsThem) {
  // The handlers fill these while a request is served, and the test reads them after Run() has
  // returned. A later request to the same route overwrites the earlier value.
  Seen<std::string> seen_accept;
  Seen<std::string> seen_agent;
  Seen<std::string> seen_post_length;
  Seen<std::string> seen_post_type;
  Seen<std::string> seen_post_body;
  Seen<std::string> seen_custom;
  server_.routes().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    // The marker keeps a missing Accept header apart from one that was sent empty. The first
    // request passes no accept list and must show "(none)".
    seen_accept.Set(req.has_header("Accept") ? req.get_header_value("Accept") : "(none)");
    seen_agent.Set(req.get_header_value("User-Agent"));
    seen_custom.Set(req.get_header_value("X-Custom"));
    res.set_content("hello", "application/octet-stream");
  });
  server_.routes().Post("/query", [&](const httplib::Request& req, httplib::Response& res) {
    seen_post_length.Set(req.get_header_value("Content-Length"));
    seen_post_type.Set(req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "");
    seen_post_body.Set(req.body);
    res.set_content("ABC\r\n", "text/plain");
  });
  server_.Start();
  auto client = TrustingClient();

  // The extra header line ends in CRLF, as a raw header block does. The arguments before it are
  // spelled out with their default values only to reach that parameter.
  Outcome get =
      Run(*client, u"GET", u"/file", {}, u"127.0.0.1", std::nullopt, {}, u"X-Custom: 42\r\n");
  ASSERT_TRUE(get.complete) << get.error.text;
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, "hello");
  // Presence and value of Content-Length are reported separately. Here the five bytes of "hello"
  // give the text "5".
  EXPECT_TRUE(get.length_present);
  EXPECT_EQ(get.length, "5");
  EXPECT_EQ(seen_accept.Get(), "(none)");
  EXPECT_EQ(seen_agent.Get(), "test-agent/1.0");
  EXPECT_EQ(seen_custom.Get(), "42");

  // This request uses the name localhost where the first used the address, so the test certificate
  // has to be valid for both.
  Outcome with_accept =
      Run(*client, u"GET", u"/file", {}, u"localhost", std::nullopt, {u"application/octet-stream"});
  ASSERT_TRUE(with_accept.complete) << with_accept.error.text;
  EXPECT_EQ(seen_accept.Get(), "application/octet-stream");

  // An empty POST still announces its length (the server answers 400 otherwise).
  Outcome post = Run(*client, u"POST", u"/query");
  ASSERT_TRUE(post.complete) << post.error.text;
  EXPECT_EQ(post.status, 200u);
  EXPECT_EQ(post.body, "ABC\r\n");
  EXPECT_EQ(seen_post_length.Get(), "0");
  // The handler stores an empty string when the header is absent, so this accepts a client that
  // adds no Content-Type of its own.
  EXPECT_EQ(seen_post_type.Get(), "");

  // The zero byte in the middle shows that the body is sent by its length, not as a terminated
  // string. The expected value below needs its explicit length 3 for the same reason; without it
  // the string would end after "a".
  const std::uint8_t payload[] = {'a', 0, 'b'};
  Outcome post_body = Run(*client, u"POST", u"/query", payload);
  ASSERT_TRUE(post_body.complete) << post_body.error.text;
  EXPECT_EQ(seen_post_length.Get(), "3");
  EXPECT_EQ(seen_post_body.Get(), std::string("a\0b", 3));
}

TEST_F(HttpClientTest, RequestsAreHttp11AndSendHeadersWithEmptyValues) {
  Seen<std::string> seen_version;
  server_.routes().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    seen_version.Set(req.version);
    res.set_content("hello", "text/plain");
  });
  server_.Start();
  testing::RecordingHttpsServer recorder;  // sees what a parsing server drops
  // Run() takes port 0 to mean server_, so without this check a recorder that has no port would
  // silently send the PUT to the wrong server.
  ASSERT_NE(recorder.port(), 0);
  auto client = TrustingClient();

  // Even where both sides could speak HTTP/2, the client offers nothing else.
  Outcome get = Run(*client, u"GET", u"/file");
  ASSERT_TRUE(get.complete) << get.error.text;
  EXPECT_EQ(seen_version.Get(), "HTTP/1.1");
  // The loop checks each protocol the server saw offered. A client that offers no list at all
  // passes too, since the version check above already covers what was spoken.
  for (const std::string& protocol : server_.offered_protocols()) {
    EXPECT_EQ(protocol, "http/1.1");
  }

  const std::uint8_t body[] = {'p', 'k', 'g'};
  // X-Id has a space after its colon and X-Bare has nothing, so both spellings of an empty value
  // are covered. The last argument sends the request to the recorder instead of server_.
  Outcome put = Run(*client, u"PUT", u"/upload/item", body, u"127.0.0.1", std::nullopt, {},
                    u"Content-Type: application/octet-stream\r\nX-Created: 20240102030405\r\n"
                    u"X-Id: \r\nX-Bare:\r\n",
                    recorder.port());
  ASSERT_TRUE(put.complete) << put.error.text;
  const std::vector<testing::RawRequest> requests = recorder.requests();
  // Exactly one request must arrive: a retry or a probe sent ahead of the PUT would show up here.
  // It also makes the access to requests[0] valid.
  ASSERT_EQ(requests.size(), 1u);
  const testing::RawRequest& seen = requests[0];
  EXPECT_TRUE(seen.head.starts_with("PUT /upload/item HTTP/1.1\r\n")) << seen.head;
  EXPECT_EQ(seen.Header("X-Id"), "") << seen.head;
  EXPECT_EQ(seen.Header("X-Bare"), "") << seen.head;
  EXPECT_EQ(seen.Header("X-Created"), "20240102030405");
  EXPECT_EQ(seen.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen.Header("Content-Length"), "3");
  // The caller's lines keep their order.
  EXPECT_LT(seen.head.find("Content-Type:"), seen.head.find("X-Created:"));
  // If X-Created were missing, find() would give npos, the largest value, and this comparison
  // would fail even though the one above passed.
  EXPECT_LT(seen.head.find("X-Created:"), seen.head.find("X-Id:"));
  EXPECT_EQ(seen.body, "pkg");
}

TEST_F(HttpClientTest, StreamedPutArrivesWholeWithItsAnnouncedLength) {
  // Several MiB in 65,536-byte pieces, the last one shorter.
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 4321;
  // The total is 48 full pieces (3 MiB) and a last one of 4,321 bytes, so the loop below makes 49
  // regular writes.
  constexpr std::size_t kPiece = 65536;
  std::vector<std::uint8_t> data(kSize);
  // The product alone repeats every 256 bytes, so swapped pieces would look alike. The term i /
  // 4099 shifts the pattern slowly, which makes neighbouring pieces differ.
  for (std::size_t i = 0; i < kSize; ++i)
    data[i] = static_cast<std::uint8_t>((i * 31 + i / 4099) & 0xFF);
  Seen<std::string> seen_method;
  Seen<std::string> seen_length;
  // It starts as true, so the expectation of false at the end holds only if the handler really ran
  // and found no Transfer-Encoding header.
  Seen<bool> seen_chunked(true);
  Seen<std::string> seen_body;
  server_.routes().Put("/upload/item", [&](const httplib::Request& req, httplib::Response& res) {
    seen_method.Set(req.method);
    seen_length.Set(req.get_header_value("Content-Length"));
    seen_chunked.Set(req.has_header("Transfer-Encoding"));
    seen_body.Set(req.body);
    res.status = 201;
  });
  server_.Start();
  auto connection = ConnectTo(server_.port());
  ASSERT_TRUE(connection);
  Error error;
  auto request = connection->OpenRequest(u"PUT", u"/upload/item", {}, true, &error);
  ASSERT_TRUE(request) << error.text;
  ASSERT_TRUE(request->AddHeaders(u"Content-Type: application/octet-stream\r\n", &error));
  // This announces the length without handing over a body; the bytes follow through WriteData(),
  // and the total must match before a response can be received.
  ASSERT_TRUE(request->SendWithLength(static_cast<std::uint32_t>(kSize), &error)) << error.text;

  std::size_t offset = 0;
  while (offset < kSize) {
    const std::size_t piece = std::min(kPiece, kSize - offset);
    // It starts at 1 so that the check for 0 after the refused write proves that WriteData() set
    // it.
    std::size_t written = 1;
    // This is true once, after the first 65,536 bytes went out. The loop then goes on with the
    // same request, so the failed call must not have spoiled it.
    if (offset == kPiece) {
      // The response cannot come before the whole body went out.
      EXPECT_FALSE(request->ReceiveResponse(&error));
      EXPECT_EQ(error.code, kHttpErrorIncorrectHandleState);
    }
    // At the last piece the offset is 3,145,728 and 4,321 bytes remain, so the attempt with 4,322
    // is one too many. The correct piece is written right after it and must still be accepted.
    if (offset + piece == kSize) {
      // A piece beyond the announced length is refused whole; nothing of it is sent.
      const std::vector<std::uint8_t> too_long(piece + 1, 'X');
      EXPECT_FALSE(request->WriteData(too_long, &written, &error));
      EXPECT_EQ(error.code, kErrorInvalidParameter);
      EXPECT_EQ(written, 0u);
    }
    ASSERT_TRUE(request->WriteData(std::span(data).subspan(offset, piece), &written, &error))
        << error.text;
    // A successful write has to take the whole piece. The offset advances by the piece size, so a
    // partial write would otherwise lose bytes.
    ASSERT_EQ(written, piece);
    offset += piece;
  }
  ASSERT_TRUE(request->ReceiveResponse(&error)) << error.text;
  std::uint32_t status = 0;
  ASSERT_TRUE(request->QueryStatusCode(&status, &error));
  EXPECT_EQ(status, 201u);

  EXPECT_EQ(seen_method.Get(), "PUT");
  EXPECT_EQ(seen_length.Get(), std::to_string(kSize));
  EXPECT_FALSE(seen_chunked.Get());
  const std::string body = seen_body.Get();
  // The size must be settled first, because std::equal below gets no end for the received body and
  // would read past a shorter one.
  ASSERT_EQ(body.size(), kSize);
  // Plain char may be signed, in which case 0xFF would compare as -1 against 255. The cast puts
  // both sides on the same footing.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), body.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(HttpClientTest, HeadReportsStatusAndHeadersWithoutABody) {
  Seen<std::vector<std::string>> methods;
  // The server library answers HEAD through its GET handlers, so this one handler sees both
  // methods and the recorded method tells them apart.
  server_.routes().Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    methods.Update([&](std::vector<std::string>& seen) { seen.push_back(req.method); });
    res.set_content("healthy", "text/plain");
  });
  server_.Start();
  auto connection = ConnectTo(server_.port());
  ASSERT_TRUE(connection);

  const Outcome head = RunOn(*connection, u"HEAD", u"/health");
  ASSERT_TRUE(head.complete) << head.error.text;
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // No route matches this path, so the server answers 404 without calling the handler. That is why
  // the list at the end holds two entries for three requests.
  const Outcome missing = RunOn(*connection, u"HEAD", u"/absent");
  ASSERT_TRUE(missing.complete) << missing.error.text;
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");
  // The next request on the connection gets its own response, not bytes meant for a HEAD.
  const Outcome get = RunOn(*connection, u"GET", u"/health");
  ASSERT_TRUE(get.complete) << get.error.text;
  EXPECT_EQ(get.body, "healthy");
  EXPECT_EQ(methods.Get(), (std::vector<std::string>{"HEAD", "GET"}));
}

TEST_F(HttpClientTest, StatusCodesAndContentLengthPresenceAreReported) {
  server_.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // HTTP allows no body with 204 or 304. Of the codes requested below, 204 is the one that takes
    // this path.
    if (res.status != 204 && res.status != 304) res.set_content("body of error", "text/plain");
  });
  server_.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // The provider is called again after each return of true. The first call, at offset 0, writes
    // 14 bytes; the next comes at offset 14 and ends the body.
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
    // The digits are plain ASCII, so widening them one by one gives the right UTF-16 text; 404
    // becomes the path /status/404.
    Outcome outcome =
        Run(*client, u"GET", u"/status/" + std::u16string(digits.begin(), digits.end()));
    // An error status is still a complete exchange: the client reports 404 or 503 as a status with
    // its body, not as a failure.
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

// Redirects are followed as WinHTTP follows them by default, a POST's body going along with a
// 307; a redirect from HTTPS to plain HTTP is never followed. A streamed body cannot be sent
// twice, so the redirect of its request is its answer.
TEST_F(HttpClientTest, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  httplib::Server plain;  // must never be reached
  // It is atomic because the plain server runs on its own thread while the test reads the count.
  std::atomic<int> plain_requests{0};
  plain.Get("/new", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_requests;
    res.set_content("plain", "text/plain");
  });
  // Binding before the thread starts gives the port that the redirect must name, and means the
  // socket exists before any request can be made.
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plain_port, 0);
  // The call blocks until plain.stop(), hence the separate thread.
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  server_.routes().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 302);
  });
  server_.routes().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved here", "text/plain");
  });
  server_.routes().Post("/old-post", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new-post", 307);
  });
  server_.routes().Post("/new-post", [](const httplib::Request& req, httplib::Response& res) {
    // Echoing the body proves that it travelled with the redirected request; an empty repeat would
    // give just "posted ".
    res.set_content("posted " + req.body, "text/plain");
  });
  std::atomic<int> moved_puts{0};
  server_.routes().Put("/old-put", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new-put", 307);
  });
  server_.routes().Put("/new-put", [&](const httplib::Request&, httplib::Response& res) {
    ++moved_puts;
    res.status = 201;
  });
  // This target is an absolute URL with the http scheme, unlike the relative ones above, which
  // stay on the HTTPS server.
  server_.routes().Get("/down", [plain_port](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(plain_port) + "/new", 302);
  });
  server_.Start();
  auto client = TrustingClient();

  const Outcome get = Run(*client, u"GET", u"/old");
  ASSERT_TRUE(get.complete) << get.error.text;
  // The status is that of the final response; the 302 in between does not show.
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, "moved here");

  const std::vector<std::uint8_t> token = {'t', 'o', 'k', 'e', 'n'};
  const Outcome post = Run(*client, u"POST", u"/old-post", token);
  ASSERT_TRUE(post.complete) << post.error.text;
  EXPECT_EQ(post.status, 200u);
  EXPECT_EQ(post.body, "posted token");

  {
    auto connection = ConnectTo(server_.port());
    ASSERT_TRUE(connection);
    Error error;
    auto put = connection->OpenRequest(u"PUT", u"/old-put", {}, true, &error);
    ASSERT_TRUE(put) << error.text;
    // Five bytes are announced and the single write below supplies all five, so the request is
    // complete before its response is read.
    ASSERT_TRUE(put->SendWithLength(static_cast<std::uint32_t>(token.size()), &error))
        << error.text;
    std::size_t written = 0;
    ASSERT_TRUE(put->WriteData(token, &written, &error)) << error.text;
    ASSERT_TRUE(put->ReceiveResponse(&error)) << error.text;
    std::uint32_t status = 0;
    ASSERT_TRUE(put->QueryStatusCode(&status, &error)) << error.text;
    EXPECT_EQ(status, 307u);
    // The status alone would not show whether the body was sent again; the counter shows that the
    // new location received no request.
    EXPECT_EQ(moved_puts.load(), 0);
  }

  const Outcome down = Run(*client, u"GET", u"/down");
  // Both a failed request and one that ends with the 302 itself are accepted. What counts is the
  // next line: the plain server saw nothing.
  EXPECT_TRUE(!down.complete || down.status == 302u) << down.status;
  EXPECT_EQ(plain_requests.load(), 0);
  // The stop must come before the join, since the thread is still inside its listening call and
  // would otherwise not end.
  plain.stop();
  plain_thread.join();
}

TEST_F(HttpClientTest, LargeBodyStreamsThroughIntact) {
  constexpr std::size_t kSize = 48 * 1024 * 1024 + 123;
  // Server and test compute each byte from its position, so no reference copy of the 48 MiB is
  // needed. The slow term i / 65521 keeps blocks from repeating exactly every 256 bytes.
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 7 + i / 65521) & 0xFF); };
  server_.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // A call may produce less than the length asked for. The library
                               // calls again with the offset moved on, so a block holds at most
                               // 100,000 bytes.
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
  // The comparison loop below indexes the body up to kSize, so a shorter body has to stop the test
  // here.
  ASSERT_EQ(outcome.body.size(), kSize);
  EXPECT_EQ(outcome.length, std::to_string(kSize));
  // The value kSize means that no byte differs. Reporting only the first bad position avoids one
  // failure per byte when the data is shifted.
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
  // Writing 5 to this file resets the peak on Linux. Where that is refused, the earlier peak stays
  // and only growth beyond it becomes visible.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is six characters long. In a line such as "VmHWM:   20480 kB", std::stol skips
    // the spaces, reads 20480 and stops before the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  // This is reached where /proc does not exist or lacks the line; the caller treats a negative
  // value as not measurable.
  return -1;
}

// AddressSanitizer keeps freed blocks in quarantine, so resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The check is nested because a compiler without __has_feature could not parse the call if it
// stood in the same condition as the defined() test.
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

TEST_F(HttpClientTest, MemoryStaysBoundedWhateverTheBodySize) {
  if (!kResidentMemoryIsMeaningful) GTEST_SKIP() << "resident memory is not measurable under ASan";
  // The size is far above the allowed growth of 32 MiB, so ordinary noise in resident memory
  // cannot decide the result.
  constexpr std::size_t kSize = 256 * 1024 * 1024;
  server_.routes().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               // The server shares this process, so its memory counts as well.
                               // Making at most 64 KiB per call keeps it from hiding or causing
                               // growth.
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
  // The peak is reset just before sending; otherwise a high mark left by earlier work in this
  // process could cover the growth being measured.
  const long before = PeakResidentKiB(true);
  ASSERT_TRUE(request->Send({}, &error)) << error.text;
  ASSERT_TRUE(request->ReceiveResponse(&error)) << error.text;
  // One buffer serves all reads, and the bytes are only counted. Collecting the body, as an
  // Outcome does, would itself use the memory under test.
  std::vector<std::uint8_t> block(65536);
  std::uint64_t total = 0;
  while (true) {
    std::size_t read = 0;
    ASSERT_TRUE(request->ReadData(block, &read, &error)) << error.text;
    // A successful read of zero bytes marks the end of the body; a broken transfer fails the call
    // instead.
    if (read == 0) break;
    total += read;
  }
  const long after = PeakResidentKiB(false);
  EXPECT_EQ(total, kSize);
  // The byte count above has already been checked, so only the memory part is skipped.
  if (before < 0 || after < 0) GTEST_SKIP() << "no VmHWM in /proc/self/status";
  // A client that held the body would grow by 256 MiB.
  EXPECT_LT(after - before, 32 * 1024);
}

TEST_F(HttpClientTest, RequestsOfASessionReuseItsConnectionUntilItIsLost) {
  // Each request answers with the client port it came from, which names its connection.
  auto answer_port = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  };
  server_.routes().Get("/port", answer_port);
  server_.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // The response announces 1,000 bytes, but the provider writes 100 and then gives up, so the
    // client sees the connection end 900 bytes early.
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(std::string(100, 'x').data(), 100);
                               return false;  // the server closes the connection
                             });
  });
  server_.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // At 8 MiB the body is far larger than the single 4,096-byte read made below, so most of it is
    // still unread when the request is dropped.
    res.set_content_provider(8 << 20, "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               const std::string block(std::min<std::size_t>(length, 65536), 'b');
                               return sink.write(block.data(), block.size());
                             });
  });
  // The value is in seconds. The requests that must share a connection follow each other at once,
  // while the sleep of 1,500 ms near the end exceeds it.
  server_.routes().set_keep_alive_timeout(1);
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
  // The headers arrived, so the response counts as received, and the failure belongs to reading
  // the body.
  ASSERT_TRUE(cut.received) << cut.error.text;
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.body, std::string(100, 'x'));
  EXPECT_EQ(cut.error.code, kHttpErrorConnectionError);
  const Outcome after_cut = RunOn(*connection, u"GET", u"/port");
  ASSERT_TRUE(after_cut.complete) << after_cut.error.text;
  // A new connection comes from another client port, so a different body here means the broken one
  // was not reused.
  EXPECT_NE(after_cut.body, first.body);

  // A request given up mid-body closes its connection: its unread bytes never reach the next.
  {
    // The inner block exists for its end: leaving it destroys the request while the rest of its
    // body is still due.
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
  // The answer consists of digits only, so a single "b" in it would have to come from the
  // abandoned body.
  EXPECT_EQ(after_abandon.body.find('b'), std::string::npos);

  // The server closes the idle connection when its keep-alive time is up; the next request
  // succeeds on a fresh connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Outcome after_idle = RunOn(*connection, u"GET", u"/port");
  ASSERT_TRUE(after_idle.complete) << after_idle.error.text;
  EXPECT_EQ(after_idle.status, 200u);
  // The different port confirms that the idle time really ended the old connection and that the
  // success did not come from reusing it.
  EXPECT_NE(after_idle.body, after_abandon.body);
}

TEST_F(HttpClientTest, BodyCutShortOfItsLengthFailsAfterTheBytesThatCame) {
  server_.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Unlike the cut in the reuse test, this one hits the first request of a new session, so the
    // error cannot stem from an older connection.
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
  // The bytes received before the break are still delivered; the error comes only after them.
  EXPECT_EQ(outcome.body, std::string(100, 'x'));
  EXPECT_EQ(outcome.error.code, kHttpErrorConnectionError);
  EXPECT_FALSE(outcome.error.text.empty());
}

TEST_F(HttpClientTest, SilentServerEndsInTimeoutAtTheStepThatWaits) {
  std::atomic<bool> release{false};
  auto wait_for_release = [&release] {
    // The wait is limited to 100 steps of 50 ms, about five seconds, so a handler ends even if the
    // flag is never set. That is still well beyond the client's 300 ms.
    for (int i = 0; i < 100 && !release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  // It waits before producing any response, so the client has sent its request and times out
  // waiting for the headers.
  server_.routes().Get("/no-answer", [&](const httplib::Request&, httplib::Response& res) {
    wait_for_release();
    res.set_content("late", "text/plain");
  });
  server_.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    // The headers and the first 1,000 bytes go out before the wait, so here the time-out strikes
    // while the body is being read.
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
  // Only sending and receiving are short. Resolving and connecting get two seconds, so a slow
  // machine does not fail at a step this test is not about.
  const HttpTimeouts short_timeouts{
      .resolve_ms = 2000, .connect_ms = 2000, .send_ms = 300, .receive_ms = 300};

  Outcome no_answer = Run(*client, u"GET", u"/no-answer", {}, u"127.0.0.1", short_timeouts);
  EXPECT_TRUE(no_answer.sent) << no_answer.error.text;
  EXPECT_FALSE(no_answer.received);
  EXPECT_EQ(no_answer.error.code, kHttpErrorTimeout);

  Outcome stall = Run(*client, u"GET", u"/stall", {}, u"127.0.0.1", short_timeouts);
  EXPECT_TRUE(stall.received) << stall.error.text;
  EXPECT_FALSE(stall.complete);
  EXPECT_EQ(stall.body.size(), 1000u);
  EXPECT_EQ(stall.error.code, kHttpErrorTimeout);
  // The flag is set before the server stops, so handlers still waiting leave at their next 50 ms
  // step instead of using up their five seconds.
  release = true;
  server_.Stop();  // the handlers use this test's locals
}

TEST_F(HttpClientTest, HandshakeThatNeverCompletesFailsTheSendWithTimeout) {
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP waits for the TLS handshake without any time-out";
  }
  // The server takes the connection and the client hello, then never answers it.
  server_.HoldHandshakes(true);
  server_.Start();
  // All four limits are equally short, so the test ends quickly whichever of them the platform
  // applies to the handshake.
  auto connection = ConnectTo(
      server_.port(),
      HttpTimeouts{.resolve_ms = 200, .connect_ms = 200, .send_ms = 200, .receive_ms = 200});
  // Connecting and opening a request succeed although the server stays silent; the handshake takes
  // place in Send(), which is where the failure is expected.
  ASSERT_TRUE(connection);
  Error error;
  auto request = connection->OpenRequest(u"GET", u"/", {}, true, &error);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->Send({}, &error));
  EXPECT_EQ(error.code, kHttpErrorTimeout) << error.text;
}

// Trusted here is the test CA (POSIX: the client's extra CA file; Windows: the machine's root
// store, where the test run installed it). How the POSIX client treats its extra CA file is
// tested in posix/http_client_posix_test.cpp.
TEST_F(HttpClientTest, UntrustedOrMismatchedCertificateIsRefused) {
  if (UntrustedCaDirectory().empty()) GTEST_SKIP() << "openssl could not make a second test CA";
  // Both servers share the handler and this flag, so one check at the end covers both cases.
  Seen<bool> served(false);
  auto handler = [&](const httplib::Request&, httplib::Response& res) {
    served.Set(true);
    res.set_content("secret", "text/plain");
  };
  HttpsTestServer untrusted(UntrustedCaDirectory());  // a CA nobody trusts signed its certificate
  untrusted.routes().Get("/file", handler);
  untrusted.Start();
  // This server uses the default test CA, so its issuer is trusted and only the address is wrong.
  // Each case thus has a single reason to be refused.
  HttpsTestServer unnamed;  // on an address the certificate does not name
  unnamed.routes().Get("/file", handler);
  unnamed.Start("127.0.0.2");

  struct Case {
    const char* name;
    std::u16string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"a certificate of an untrusted CA", u"127.0.0.1", untrusted.port()},
      {"a name the certificate lacks", u"127.0.0.2", unnamed.port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = TrustingClient();
    // The case's own port must be passed, since the default of 0 would lead to server_, which this
    // test does not start.
    Outcome outcome = Run(*client, u"GET", u"/file", {}, c.host, std::nullopt, {}, u"", c.port);
    // The refusal has to come before the request counts as sent, so neither path nor headers reach
    // a server that failed the check.
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(outcome.error.code, kHttpErrorSecureFailure) << outcome.error.text;
  }
  EXPECT_FALSE(served.Get());
}

TEST_F(HttpClientTest, RefusedConnectionAndBadArgumentsFailWithTheirCodes) {
  server_.Start();
  // Starting and stopping the server yields a port that was just in use and now has no listener,
  // so the connection is refused rather than left waiting.
  const std::uint16_t live_port = server_.port();
  server_.Stop();  // nothing listens on the port any more
  // This succeeds with nothing listening, because the network is first used when a request is
  // sent.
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
  // Each entry would distort the request line if it were sent as given: a line break in the path
  // would begin a header of its own, and a space would shift the fields. Bad paths and bad methods
  // have different codes.
  const BadRequest bad_requests[] = {
      {"path without a leading slash", u"GET", u"query", kHttpErrorInvalidUrl},
      {"path with a line break", u"GET", u"/a\r\nX-Evil: 1", kHttpErrorInvalidUrl},
      {"path with a space", u"GET", u"/a b", kHttpErrorInvalidUrl},
      {"empty method", u"", u"/", kErrorInvalidParameter},
      {"method with a space", u"GET /x", u"/", kErrorInvalidParameter},
  };
  for (const BadRequest& bad : bad_requests) {
    SCOPED_TRACE(bad.name);
    Error bad_error;
    // The server is down at this point, so these codes must come from checking the arguments, not
    // from the network.
    EXPECT_EQ(connection->OpenRequest(bad.method, bad.path, {}, true, &bad_error), nullptr);
    EXPECT_EQ(bad_error.code, bad.code);
  }

  for (const std::u16string host : {u"", u"evil.example/x", u"user@host", u"a b"}) {
    Error host_error;
    // These hosts are refused by Connect() itself. Only the null result is checked here, not the
    // error code.
    EXPECT_EQ(session_->Connect(host, 443, &host_error), nullptr);
  }

  // The connection must still hand out valid requests after refusing the bad ones.
  auto fresh = connection->OpenRequest(u"GET", u"/", {}, true, &error);
  ASSERT_TRUE(fresh);
  // The four lines are one with a bare line feed between two headers, one without a colon, one
  // with an empty name, and one with a carriage return inside its value.
  for (const std::u16string_view header :
       {u"X-A: 1\nX-B: 2", u"NoColon", u": no name", u"X-A: a\rb"}) {
    Error header_error;
    EXPECT_FALSE(fresh->AddHeaders(header, &header_error));
    EXPECT_EQ(header_error.code, kErrorInvalidParameter);
  }
  std::uint32_t status = 0;
  // The request was never sent, so asking for its status or its response is a call out of order
  // and gives the state error, not a network one.
  EXPECT_FALSE(fresh->QueryStatusCode(&status, &error));
  EXPECT_EQ(error.code, kHttpErrorIncorrectHandleState);
  EXPECT_FALSE(fresh->ReceiveResponse(&error));
  EXPECT_EQ(error.code, kHttpErrorIncorrectHandleState);
}

TEST(HttpErrorMessageTest, ClientCodesHaveTextsOtherCodesNone) {
  // Windows takes the texts from winhttp.dll's message table, which Wine's winhttp.dll lacks.
  const bool texts_expected = !testing::RunningUnderWine();
  for (const std::uint32_t code : {kHttpErrorTimeout, kHttpErrorCannotConnect,
                                   kHttpErrorSecureFailure, kHttpErrorInvalidServerResponse}) {
    SCOPED_TRACE(code);
    // Both sides are negated: with texts expected, empty() must be false; under Wine it must be
    // true, so a text appearing there would fail the test as well.
    EXPECT_EQ(HttpErrorMessage(code).empty(), !texts_expected);
  }
  // These two are general system codes rather than HTTP client codes, so the result must be empty
  // on every platform, Wine included.
  EXPECT_EQ(HttpErrorMessage(kErrorAccessDenied), "");
  EXPECT_EQ(HttpErrorMessage(kErrorFileNotFound), "");
}

}  // namespace
}  // namespace platform
