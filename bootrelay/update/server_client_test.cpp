#include "bootrelay/update/server_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "bootrelay/testing/test_support.h"
#include "bootrelay/update/update_lists.h"
#include "platform/testing/scripted_http.h"
#include "platform/testing/test_platform.h"

namespace bootrelay {
namespace {

using ::testing::ElementsAre;
using FailAt = platform::testing::HttpFailAt;
using platform::testing::ScriptedHttp;
using platform::testing::ScriptedResponse;

// The port differs from the default 443 in SessionSettings, so a test that sees 8443 knows the
// setting was passed on.
SessionSettings Settings(std::string host = "updates.example") {
  return SessionSettings{std::move(host), 8443, u"tvVantorHttp/1.0"};
}

// value() throws on a failed conversion, so a bad error text fails the test instead of comparing
// as an empty string.
std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text).value(); }

TEST(ServerClientTest, OpenSessionSetsTimeoutsAndConnects) {
  ScriptedHttp http;
  HttpSession session;
  ASSERT_TRUE(OpenSession(http, Settings(), &session));
  EXPECT_EQ(http.user_agent, u"tvVantorHttp/1.0");
  EXPECT_EQ(http.host, u"updates.example");
  EXPECT_EQ(http.port, 8443);
  // Asserted, not just expected, because the lines below read through the optional. The four
  // numbers repeat kUpdateTimeouts and have to change with it.
  ASSERT_TRUE(http.session_timeouts.has_value());
  EXPECT_EQ(http.session_timeouts->resolve_ms, 5000u);
  EXPECT_EQ(http.session_timeouts->connect_ms, 5000u);
  EXPECT_EQ(http.session_timeouts->send_ms, 10000u);
  EXPECT_EQ(http.session_timeouts->receive_ms, 10000u);
  EXPECT_TRUE(session.connection);
  CloseSession(&session);
  EXPECT_FALSE(session.connection);
  EXPECT_FALSE(session.session);
}

TEST(ServerClientTest, OpenSessionFailuresLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::string host;
    FailAt fail;
    std::string error_prefix;
  };
  // The first two cases let the client work and fail on the host text itself; the other three use
  // a valid host, so the call named in `fail` is the one that stops them.
  const std::vector<Case> cases = {
      {"empty host", "", FailAt::kNothing, "ServerName is empty"},
      {"invalid host text", "\xFF\xFE", FailAt::kNothing, "ServerName conversion failed"},
      {"session refused", "h", FailAt::kOpenSession, "WinHttpOpen failed [12004]"},
      {"timeouts refused", "h", FailAt::kSessionTimeouts, "WinHttpSetTimeouts failed [87]"},
      {"connect refused", "h", FailAt::kConnect, "WinHttpConnect failed [12005]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    http.fail_session = c.fail;
    HttpSession session;
    EXPECT_FALSE(OpenSession(http, Settings(c.host), &session));
    // Only the start is compared, since the platform's reason for the code may follow the
    // "[12004]".
    EXPECT_TRUE(Narrow(session.error).starts_with(c.error_prefix)) << Narrow(session.error);
    // Matters most for the later stages, where a session had already been opened and must have
    // been closed again.
    EXPECT_FALSE(session.session);
    EXPECT_FALSE(session.connection);
  }
}

TEST(ServerClientTest, QueryStatusPostsAnEmptyBodyAndTrimsTheToken) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    bool ok;
    std::string token;
    std::uint32_t status;
    std::string error;
    std::vector<std::string> events;
  };
  ScriptedResponse not_found = ScriptedResponse::Ok("<html>not here</html>");
  not_found.status = 404;
  ScriptedResponse cut = ScriptedResponse::Ok("abcdef");
  cut.fail = FailAt::kRead;
  cut.fail_read_after = 2;
  cut.fail_code = platform::kHttpErrorConnectionError;
  const std::vector<Case> cases = {
      {"token with CR LF", ScriptedResponse::Ok("R42\r\n"), true, "R42", 200, "",
       {"2,42,16,1,0"}},
      {"only white space", ScriptedResponse::Ok(" \t\r\n"), true, "", 200, "", {"2,42,16,1,0"}},
      {"inner space kept", ScriptedResponse::Ok("a b \n"), true, "a b", 200, "", {"2,42,16,1,0"}},
      {"not found", not_found, false, "", 404, "HTTP status error: 404",
       {"2,42,16,1,0", "4,42,16,4,0"}},
      {"body cut short", cut, false, "", 200, "WinHttpQueryDataAvailable failed [12030]",
       {"2,42,16,1,0", "4,42,16,4,0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    http.responses.push_back(c.response);
    HttpSession session;
    ASSERT_TRUE(OpenSession(http, Settings(), &session));
    FileServices files{platform::SystemFileSystem(), platform::SystemHashProvider()};
    UpdateClass update_class(files);
    test::LogCapture log;
    StatusReply reply;
    EXPECT_EQ(QueryStatus(&update_class, session, "Main", &reply), c.ok);
    EXPECT_EQ(reply.body, c.token);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(Narrow(reply.error).starts_with(c.error)) << Narrow(reply.error);
    EXPECT_EQ(log.Events(), c.events);

    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].method, "POST");
    EXPECT_EQ(http.requests[0].path, "/lgdwn/sts/Main");
    EXPECT_EQ(http.requests[0].headers, "");
    EXPECT_EQ(http.requests[0].body, "");
    EXPECT_TRUE(http.requests[0].secure);
    EXPECT_TRUE(http.requests[0].sent);
    EXPECT_EQ(http.requests[0].body_bytes_read,
              c.ok || c.status == 404 ? c.response.body.size() : 2u);
  }
}

TEST(ServerClientTest, QueryStatusNeedsTheUpdaterAndAConnection) {
  FileServices files{platform::SystemFileSystem(), platform::SystemHashProvider()};
  UpdateClass update_class(files);
  ScriptedHttp http;
  HttpSession connected;
  ASSERT_TRUE(OpenSession(http, Settings(), &connected));
  // Never opened, so its connection is null.
  HttpSession unconnected;

  test::LogCapture log;
  // Shared by both calls on purpose: QueryStatus resets it first, so the second error text
  // replaces the first.
  StatusReply reply;
  EXPECT_FALSE(QueryStatus(nullptr, connected, "Main", &reply));
  EXPECT_EQ(reply.error, u"UpdateClass is not initialized");
  EXPECT_FALSE(QueryStatus(&update_class, unconnected, "Main", &reply));
  EXPECT_EQ(reply.error, u"Session connect handle is invalid");
  // Each call logs its start (step 1) before it checks anything, then the refusal: step 2 for the
  // missing updater, step 3 for the missing connection.
  EXPECT_THAT(log.Events(),
              ElementsAre("2,42,16,1,0", "4,42,16,2,0", "2,42,16,1,0", "4,42,16,3,0"));
  // Both refusals come before a request is opened, so nothing reached the server.
  EXPECT_TRUE(http.requests.empty());
}

TEST(ServerClientTest, OpenRequestFailuresHaveTheirTextsAndEvents) {
  struct Case {
    const char* name;
    bool connected;
    std::string method;
    std::string path;
    std::string headers;
    FailAt fail;
    std::string error;
    std::string event;
  };
  // The last two numbers of an event are step and code. Local checks log code 0, while a refusal
  // by the client carries its code, here 12030. The bytes C0 AF are an overlong form of '/', which
  // UTF-8 forbids, and FF never occurs in UTF-8, so both conversions fail.
  const std::vector<Case> cases = {
      {"no connection", false, "GET", "/x", "", FailAt::kNothing, "Connect handle is null",
       "4,26,20,2,0"},
      {"empty method", true, "", "/x", "", FailAt::kNothing, "Method or Path is empty",
       "4,26,20,3,0"},
      {"empty path", true, "GET", "", "", FailAt::kNothing, "Method or Path is empty",
       "4,26,20,3,0"},
      {"invalid path text", true, "GET", "/\xC0\xAF", "", FailAt::kNothing,
       "Method or Path conversion failed", "4,26,20,4,0"},
      {"request refused", true, "GET", "/x", "", FailAt::kOpenRequest,
       "WinHttpOpenRequest failed [12030]", "4,26,20,5,12030"},
      {"invalid header text", true, "GET", "/x", "A: \xFF\r\n", FailAt::kNothing,
       "Header conversion failed", "4,26,20,6,0"},
      {"headers refused", true, "GET", "/x", "A: b\r\n", FailAt::kAddHeaders,
       "WinHttpAddRequestHeaders failed [12030]", "4,26,20,7,12030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    ScriptedResponse response;
    response.fail = c.fail;
    http.responses.push_back(response);
    HttpSession session;
    ASSERT_TRUE(OpenSession(http, Settings(), &session));
    test::LogCapture log;
    std::unique_ptr<platform::HttpRequest> request;
    // Old text that must be gone afterwards; the comparison from the start of the string would
    // catch it if it were kept.
    std::u16string error = u"stale";
    // The session is open in every case, and the null connection is passed explicitly, so each
    // case differs from a working call in one point only.
    EXPECT_FALSE(OpenRequest(c.connected ? session.connection.get() : nullptr, true, c.method,
                             c.path, c.headers, &request, &error));
    EXPECT_FALSE(request);
    EXPECT_TRUE(Narrow(error).starts_with(c.error)) << Narrow(error);
    // Exactly one event per failure: an additional one would fail the match too.
    EXPECT_THAT(log.Events(), ElementsAre(c.event));
  }
}

TEST(ServerClientTest, OpenRequestSendsBackslashesAsSlashesAndSetsTimeouts) {
  ScriptedHttp http;
  http.responses.push_back(ScriptedResponse::Ok(""));
  HttpSession session;
  ASSERT_TRUE(OpenSession(http, Settings(), &session));
  std::unique_ptr<platform::HttpRequest> request;
  std::u16string error;
  // The path mixes both slash kinds; each "\\" in the literal is one backslash. The request is
  // opened but not sent, which is enough for its path and headers to be recorded.
  ASSERT_TRUE(OpenRequest(session.connection.get(), true, "GET", "/lgdwn\\fdl\\a\\b.txt",
                          "Accept: application/octet-stream\r\n", &request, &error));
  EXPECT_EQ(http.requests[0].path, "/lgdwn/fdl/a/b.txt");
  EXPECT_EQ(http.requests[0].headers, "Accept: application/octet-stream\r\n");
  // One entry for one request: OpenRequest sets the timeouts on the request itself, besides those
  // OpenSession set on the session.
  ASSERT_EQ(http.request_timeouts.size(), 1u);
  EXPECT_EQ(http.request_timeouts[0].receive_ms, 10000u);
}

TEST(ServerClientTest, ReadBodyReadsEverythingInPiecesOfAtMost4096) {
  std::string body(20'000, 'x');
  // The pattern repeats every 251 bytes, which does not divide 4096: each chunk starts 80 bytes
  // further into the pattern, so a swapped or repeated chunk changes the result. With a period of
  // 256 all full chunks would look alike.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  ScriptedHttp http;
  http.responses.push_back(ScriptedResponse::Ok(body));
  HttpSession session;
  ASSERT_TRUE(OpenSession(http, Settings(), &session));
  // Filled by position: method, path, extra headers, body, connection, secure. Reordering the
  // fields of HttpRequest would change what this means.
  HttpRequest request{"GET", "/x", "", {}, session.connection.get(), true};
  HttpResponse response;
  ASSERT_TRUE(ExecuteRequest(request, &response));
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()), body);
  // Equality shows both that the limit was reached and that no read went past it.
  EXPECT_EQ(http.requests[0].largest_read, 4096u);
}

TEST(ServerClientTest, ExecuteRequestReportsEachFailingCall) {
  const std::vector<std::pair<FailAt, std::string>> cases = {
      {FailAt::kSend, "WinHttpSendRequest failed [12030]"},
      {FailAt::kReceive, "WinHttpReceiveResponse failed [12030]"},
      {FailAt::kStatusCode, "WinHttpQueryHeaders(StatusCode) failed [12030]"},
  };
  for (const auto& [fail, error] : cases) {
    SCOPED_TRACE(error);
    ScriptedHttp http;
    // A complete 200 response, so the injected failure is the only reason for the call to fail.
    ScriptedResponse response = ScriptedResponse::Ok("x");
    response.fail = fail;
    http.responses.push_back(response);
    HttpSession session;
    ASSERT_TRUE(OpenSession(http, Settings(), &session));
    HttpResponse result;
    EXPECT_FALSE(ExecuteRequest(HttpRequest{"POST", "/p", "", {1, 2}, session.connection.get(),
                                            true},
                                &result));
    EXPECT_TRUE(Narrow(result.error).starts_with(error)) << Narrow(result.error);
    // All three failures come before a status was read successfully, so it keeps its 0, even when
    // the status query itself is the failing call.
    EXPECT_EQ(result.status, 0u);
  }
}

TEST(ServerClientTest, QueryContentLengthConvertsLikeStrtoull) {
  struct Case {
    std::optional<std::string> header;
    bool present;
    std::uint64_t length;
  };
  // A header of "0" is present while a missing or empty one is not, although all three give length
  // 0. The row of nines is larger than 64 bits can hold and stops at the maximum.
  const std::vector<Case> cases = {
      {std::nullopt, false, 0},
      {"", false, 0},
      {"123", true, 123},
      {"0", true, 0},
      {"42abc", true, 42},
      {"abc", true, 0},
      {"99999999999999999999999", true, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>"));
    ScriptedHttp http;
    ScriptedResponse response;
    response.content_length = c.header;
    http.responses.push_back(response);
    HttpSession session;
    ASSERT_TRUE(OpenSession(http, Settings(), &session));
    std::unique_ptr<platform::HttpRequest> request;
    std::u16string error;
    ASSERT_TRUE(OpenRequest(session.connection.get(), true, "GET", "/x", "", &request, &error));
    // Both start with wrong values: 7 is no row's length and `present` is the opposite of the
    // expected one, so an output left unwritten fails the test.
    std::uint64_t length = 7;
    bool present = !c.present;
    ASSERT_TRUE(QueryContentLength(*request, &length, &present, &error));
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(length, c.length);
  }
}

TEST(ServerClientTest, BuildDownloadPathKeepsTheTokenOneSegmentTheServerDecodesExactly) {
  struct Case {
    std::string token;
    std::string remote;
    std::string category;
    std::string expected;  // empty: refused
  };
  // Backslashes in a remote path stay here, as OpenRequest is what turns them into slashes. The
  // token ending in FF is not valid UTF-8, yet it passes because escaping works byte by byte and
  // leaves plain ASCII. The token with a NUL needs its explicit length of 3; built from the
  // literal alone it would end up as "a", which is accepted.
  const std::vector<Case> cases = {
      {"T1", "updHeader.dat", "Main", "/lgdwn/fdl/Main/T1/updHeader.dat"},
      {"T1", "data/Relaymain.exe", "Main", "/lgdwn/fdl/Main/T1/data/Relaymain.exe"},
      {"T1", "data\\lib\\a.dll", "Main", "/lgdwn/fdl/Main/T1/data\\lib\\a.dll"},
      {"T1", "a.txt", "External", "/lgdwn/fdl/External/T1/a.txt"},
      {"T1", "a.txt", "MyApp", "/lgdwn/fdl/MyApp/T1/a.txt"},
      {"T1", "a.txt", "", "/lgdwn/fdl/T1/a.txt"},
      // Tokens are opaque: names Windows would refuse for a file are fine in a URL.
      {"2024-01-01T10:00", "a.txt", "Main", "/lgdwn/fdl/Main/2024-01-01T10:00/a.txt"},
      {"CON", "a.txt", "Main", "/lgdwn/fdl/Main/CON/a.txt"},
      {"abc.", "a.txt", "Main", "/lgdwn/fdl/Main/abc./a.txt"},
      {"x*y", "a.txt", "Main", "/lgdwn/fdl/Main/x*y/a.txt"},
      {"...", "a.txt", "Main", "/lgdwn/fdl/Main/.../a.txt"},
      {"a\"<>|b", "a.txt", "Main", "/lgdwn/fdl/Main/a%22%3C%3E%7Cb/a.txt"},
      // What a request path cannot carry as it is goes as "%XX" and is decoded back by the server.
      {"a b", "a.txt", "Main", "/lgdwn/fdl/Main/a%20b/a.txt"},
      {"50%", "a.txt", "Main", "/lgdwn/fdl/Main/50%25/a.txt"},
      {"%2F..", "a.txt", "Main", "/lgdwn/fdl/Main/%252F../a.txt"},
      {"\xE6\x97\xA5\xFF", "a.txt", "Main", "/lgdwn/fdl/Main/%E6%97%A5%FF/a.txt"},
      {"T1", "data/My App 100%.dll", "Main", "/lgdwn/fdl/Main/T1/data/My%20App%20100%25.dll"},
      // Refused: what would end the request line or the path, add a segment or climb.
      {"", "a.txt", "Main", ""},
      {".", "a.txt", "Main", ""},
      {"..", "a.txt", "Main", ""},
      {"a/../..", "a.txt", "Main", ""},
      {"a/b", "a.txt", "Main", ""},
      {"a\\b", "a.txt", "Main", ""},
      {"a?b", "a.txt", "Main", ""},
      {"a#b", "a.txt", "Main", ""},
      {"a\r\nHost: x", "a.txt", "Main", ""},
      {"a\x7F", "a.txt", "Main", ""},
      {std::string("a\0b", 3), "a.txt", "Main", ""},
      {"T1", "../x", "Main", ""},
      {"T1", "", "Main", ""},
      {"T1", "dir/a#b.txt", "Main", ""},
      {"T1", "a.txt", "main", ""},
      {"T1", "a.txt", "Other", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " | " + c.remote + " | " + c.category);
    // A refused path must come back empty, so text left over from before would show in the last
    // comparison.
    std::string path = "stale";
    // The expected path also serves as the expected result: empty stands for false.
    EXPECT_EQ(BuildDownloadPath(c.token, c.remote, c.category, &path), !c.expected.empty());
    EXPECT_EQ(path, c.expected);
  }
}

TEST(ServerClientTest, FormatApiErrorAppendsTheClientTextOnlyForItsCodes) {
  const std::string timeout = Narrow(FormatApiError(
      u"WinHttpReceiveResponse failed", platform::Error{platform::kHttpErrorTimeout, {}}));
  if (platform::testing::RunningUnderWine()) {
    // Wine's winhttp.dll carries no message table: no text to append.
    EXPECT_EQ(timeout, "WinHttpReceiveResponse failed [12002]");
  } else {
    EXPECT_TRUE(timeout.starts_with("WinHttpReceiveResponse failed [12002] ")) << timeout;
    EXPECT_GT(timeout.size(), std::string("WinHttpReceiveResponse failed [12002] ").size());
  }
  EXPECT_EQ(FormatApiError(u"MoveFileExW failed",
                           platform::Error{platform::kErrorAccessDenied, "Permission denied"}),
            u"MoveFileExW failed [5]");
}

TEST(ServerClientTest, Utf8ToWideIsEmptyForInvalidText) {
  // The bytes E6 97 A5 combine to U+65E5, one UTF-16 unit, followed by the space and the letter.
  EXPECT_EQ(Utf8ToWide("\xE6\x97\xA5 a"), u"日 a");
  EXPECT_EQ(Utf8ToWide(""), u"");
  // One bad byte empties the whole result; the valid "a" before it is not kept.
  EXPECT_EQ(Utf8ToWide("a\xFF"), u"");
}

}  // namespace
}  // namespace bootrelay
