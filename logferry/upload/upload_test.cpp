#include "logferry/upload/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logferry/testing/test_support.h"

namespace logferry {
namespace {

namespace fs = std::filesystem;
using platform::testing::HttpFailAt;
using platform::testing::ScriptedResponse;
using test::WorkerFixture;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both names are valid, and the time stamps alone put this one first. The differing GUID ends let
// a test aim a scripted fault at just one of the two packages.
constexpr std::string_view kOlder = "20240101090000_11111111-2222-4333-8444-555555555555.tvlog";
constexpr std::string_view kNewer = "20240102090000_66666666-7777-4888-8999-aaaaaaaaaaaa.tvlog";

ScriptedResponse Status(std::uint32_t status) {
  ScriptedResponse response;
  response.status = status;
  return response;
}

// The expected text is spelled out here instead of being built with send_failed_text, so a change
// to the shown wording makes these tests fail.
std::string Failed(std::uint32_t http, std::uint32_t windows) {
  return "送信に失敗しました。HTTP=" + std::to_string(http) +
         " Windows=" + std::to_string(windows) + "。次回起動時に再送します。";
}

std::string Sending(std::string_view name) { return "ログを送信しています: " + std::string(name); }

class UploadTest : public ::testing::Test, public WorkerFixture {
 protected:
  UploadResult Upload(const fs::path& package, std::u16string_view id = u"alice_01") {
    return upload_package(services.upload, package, id);
  }
  bool SendPending() {
    // The temporary returned by UploadFolder lives until the end of the full expression, so the
    // folder stays open for the whole call. It is also created here if it does not exist yet.
    return send_pending(services.upload, status, program, *UploadFolder(), uploads);
  }
};

TEST_F(UploadTest, PutsThePackageWithItsHeaderBlockAndStreamsItInFixedPieces) {
  // 132072 bytes: two full pieces of 65536 and a rest of 1000, which covers both the repeated and
  // the short last read.
  std::string bytes(2 * 65536 + 1000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values, including zero and line breaks,
  // before it repeats.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const fs::path package = PutPending(kOlder, "alice_01\r\n");
  WriteFile(package, bytes);
  http.responses.push_back(Status(201));

  const UploadResult result = Upload(package);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.http_status, 201u);
  EXPECT_EQ(result.windows_error, 0u);
  EXPECT_EQ(http.user_agent, u"TorvaneLegacy-Log/1.0");
  EXPECT_EQ(http.host, u"logs.example.invalid");
  EXPECT_EQ(http.port, 8443);
  ASSERT_TRUE(http.session_timeouts.has_value());
  EXPECT_EQ(http.session_timeouts->resolve_ms, 10000u);
  EXPECT_EQ(http.session_timeouts->connect_ms, 10000u);
  EXPECT_EQ(http.session_timeouts->send_ms, 30000u);
  EXPECT_EQ(http.session_timeouts->receive_ms, 30000u);
  // ASSERT stops the test here, because the next line would otherwise index an empty vector.
  ASSERT_EQ(http.requests.size(), 1u);
  const auto& request = http.requests[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.path, "/lgLogUpload/v1/11111111-2222-4333-8444-555555555555");
  EXPECT_TRUE(request.secure);
  EXPECT_EQ(request.headers,
            "Content-Type: application/octet-stream\r\nX-Legacy-Created: 20240101090000\r\n"
            "X-Legacy-ID: alice_01\r\n");
  EXPECT_EQ(request.announced_length, bytes.size());
  EXPECT_THAT(request.write_sizes, ElementsAre(65536u, 65536u, 1000u));
  EXPECT_EQ(request.body, bytes);
  EXPECT_EQ(test::ReadFile(package), bytes) << "the package is left as it was";
}

TEST_F(UploadTest, OnlyStatus200And201AreAccepted) {
  const fs::path package = PutPending(kOlder, "id\r\n");
  // 204 is a success in HTTP but not an acceptance here. A rejected answer still reports its
  // status, and windows_error stays 0 because every call worked.
  for (const std::uint32_t answer : {200u, 201u, 204u, 500u}) {
    SCOPED_TRACE(answer);
    http.responses.push_back(Status(answer));
    const UploadResult result = Upload(package);
    EXPECT_EQ(result.ok, answer == 200 || answer == 201);
    EXPECT_EQ(result.http_status, answer);
    EXPECT_EQ(result.windows_error, 0u);
  }
}

// The first failing call's error is kept and nothing after it is attempted.
TEST_F(UploadTest, TheFirstFailingCallsErrorIsKept) {
  struct Case {
    HttpFailAt fail;
    bool short_writes = false;
    std::uint32_t expected_error;
    std::size_t expected_writes;
  };
  // The body of 65546 bytes takes two writes, 65536 and 10. Failures up to sending the headers
  // leave 0 writes. The write failure strikes after 65536 bytes, so the second attempt is counted.
  // A short write sets no error of its own, so send_body records kErrorWriteFault and stops after
  // one. Receiving and reading the status come after both writes.
  const Case cases[] = {
      {HttpFailAt::kOpenSession, false, platform::kHttpErrorInternal, 0},
      {HttpFailAt::kConnect, false, platform::kHttpErrorInvalidUrl, 0},
      {HttpFailAt::kOpenRequest, false, 12029, 0},
      {HttpFailAt::kAddHeaders, false, 12029, 0},
      {HttpFailAt::kSend, false, 12029, 0},
      {HttpFailAt::kWrite, false, 12029, 2},
      {HttpFailAt::kNothing, true, platform::kErrorWriteFault, 1},
      {HttpFailAt::kReceive, false, 12029, 2},
      {HttpFailAt::kStatusCode, false, 12029, 2},
  };
  const fs::path package = PutPending(kOlder, "id\r\n", 65536 + 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fail));
    http.requests.clear();
    // Session and connection failures happen before a request exists, so they are scripted on the
    // client; the other failures travel with the response.
    http.fail_session = c.fail == HttpFailAt::kOpenSession || c.fail == HttpFailAt::kConnect
                            ? c.fail
                            : HttpFailAt::kNothing;
    // The status would mean success, so only the failing call can make the result not ok.
    // http_status must still be 0, as it is stored only when no call failed.
    ScriptedResponse response = Status(200);
    response.fail = c.fail;
    response.fail_code = 12029;
    response.fail_write_after = 65536;
    response.short_writes = c.short_writes;
    // Assigned rather than appended: the passes that fail before any request leave their response
    // unused, and it would be served to the next pass.
    http.responses = {response};

    const UploadResult result = Upload(package);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, 0u);
    EXPECT_EQ(result.windows_error, c.expected_error);
    // When the session or connection fails there is no request to look at, which counts as no
    // writes.
    const std::size_t writes = http.requests.empty() ? 0 : http.requests[0].write_sizes.size();
    EXPECT_EQ(writes, c.expected_writes);
  }
}

// Packages that may not be sent make no request and give (not ok, 0, 0).
TEST_F(UploadTest, SizeNameAndIdentifierAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::u16string id = u"alice_01";
    bool sent;
  };
  const std::string guid = "11111111-2222-4333-8444-555555555555";
  // Sizes 63 and 67108865 lie just outside the limits. The bad names each break one rule: the
  // separator, a digit of the time stamp, a hex digit, a hyphen place, or the length. Upper-case
  // hex digits are accepted. An empty identifier is sendable because it holds no control
  // character; the line break would start a second header, and a tab (U+0009) is a control
  // character too.
  const Case cases[] = {
      {std::string(kOlder), 64, u"alice_01", true},
      {std::string(kOlder), 63, u"alice_01", false},
      {std::string(kOlder), 67108865, u"alice_01", false},
      {"readme.tvlog", 100, u"alice_01", false},
      {"20240101090000-" + guid + ".tvlog", 100, u"alice_01", false},
      {"2024010109000x_" + guid + ".tvlog", 100, u"alice_01", false},
      {"20240101090000_11111111-2222-4333-8444-55555555555g.tvlog", 100, u"alice_01", false},
      {"20240101090000_11111111+2222-4333-8444-555555555555.tvlog", 100, u"alice_01", false},
      {"20240101090000_" + guid + "0.tvlog", 100, u"alice_01", false},
      {"20240101090000_ABCDEF01-2222-4333-8444-555555555555.tvlog", 100, u"alice_01", true},
      {std::string(kOlder), 100, u"", true},
      {std::string(kOlder), 100, u"alice\r\nX-Injected: 1", false},
      {std::string(kOlder), 100, u"alice\t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    fs::remove_all(uploads);
    const fs::path package = PutPending(c.name, "id\r\n", 0);
    // Growing the empty file on disk gives the size of 67108865 without building a string that
    // long in memory.
    fs::resize_file(package, c.size);
    http.requests.clear();
    // An acceptance is waiting in every pass, so a package that slipped past the checks would show
    // up as ok and as a request.
    http.responses = {Status(201)};
    const UploadResult result = Upload(package, c.id);
    EXPECT_EQ(result.ok, c.sent);
    EXPECT_EQ(http.requests.size(), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_EQ(result.windows_error, 0u);
    }
  }
  // The name is invalid as well, but opening comes first and fails. That error goes only into the
  // reason, since windows_error is kept for HTTP calls.
  EXPECT_EQ(Upload(uploads / "absent.tvlog").windows_error, 0u);
}

TEST_F(UploadTest, AnEmptyQueueSendsNothing) {
  EXPECT_TRUE(SendPending());
  fs::create_directories(uploads);
  // The extension is compared case-sensitively, so this file is ignored even though it has a
  // manifest.
  WriteFile(uploads / "upper.TVLOG", std::string(100, 'x'));
  WriteFile(uploads / "upper.TVLOG.manifest", "id\r\n");
  // Has the right extension but is not a regular file, so the queue skips it.
  fs::create_directories(uploads / "folder.tvlog");
  EXPECT_TRUE(SendPending());
  EXPECT_THAT(http.requests, IsEmpty());
  EXPECT_THAT(window.texts, IsEmpty());
}

TEST_F(UploadTest, AcceptedPackagesGoOldestFirstAndTakeTheirUnchangedLogsWithThem) {
  PutLog("unchanged.log", "old");
  PutLog("grown.log", "old");
  // Builds the "size, tab, last write time" part of a manifest line from the file as it is now.
  const auto info = [&](const char* name) {
    platform::FileInfo file;
    EXPECT_TRUE(platform::SystemFileSystem().GetFileInfo(trl / name, &file, nullptr));
    return std::to_string(file.size) + "\t" + std::to_string(file.last_write_time);
  };
  const std::string manifest = "bob\r\nunchanged.log\t" + info("unchanged.log") +
                               "\r\ngrown.log\t" + info("grown.log") + "\r\n";
  // Rewritten after its size was recorded: the manifest says 3 bytes, the file now has 12. The
  // difference shows even if both writes get the same time stamp.
  WriteFile(trl / "grown.log", "old and more");
  // The newer package is created first, so the expected order can only come from the names.
  PutPending(kNewer, "carol\r\n");
  PutPending(kOlder, manifest);
  http.responses = {Status(201), Status(200)};

  EXPECT_TRUE(SendPending());
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(http.requests[0].path, "/lgLogUpload/v1/11111111-2222-4333-8444-555555555555");
  EXPECT_THAT(http.requests[0].headers, ::testing::HasSubstr("X-Legacy-ID: bob\r\n"));
  EXPECT_EQ(http.requests[1].path, "/lgLogUpload/v1/66666666-7777-4888-8999-aaaaaaaaaaaa");
  EXPECT_THAT(http.requests[1].headers, ::testing::HasSubstr("X-Legacy-ID: carol\r\n"));
  EXPECT_THAT(Texts(), ElementsAre(Sending(kOlder), Sending(kNewer)));
  EXPECT_THAT(UploadFolderNames(), IsEmpty());
  EXPECT_FALSE(fs::exists(trl / "unchanged.log"));
  // The upload was accepted, yet this log stays because it no longer matches its manifest line.
  EXPECT_EQ(test::ReadFile(trl / "grown.log"), "old and more");
}

TEST_F(UploadTest, TheFirstPackageThatCannotBeHandledStopsTheQueue) {
  struct Case {
    const char* name;
    std::function<void(UploadTest&)> arrange;
    std::vector<std::string> texts;
    std::size_t requests;
  };
  const std::string unreadable = "送信待ちファイルの管理情報を読めません。送信を停止しました。";
  const Case cases[] = {
      {"older rejected with 500",
       [](UploadTest& t) { t.http.responses = {Status(500)}; },
       {Sending(kOlder), Failed(500, 0)},
       1},
      {"server unreachable",
       [](UploadTest& t) {
         ScriptedResponse response;
         response.fail = HttpFailAt::kSend;
         response.fail_code = platform::kHttpErrorCannotConnect;
         t.http.responses = {response};
       },
       {Sending(kOlder), Failed(0, 12029)},
       1},
      {"manifest deleted by hand",
       [](UploadTest& t) { fs::remove(t.uploads / (std::string(kOlder) + ".manifest")); },
       {unreadable},
       0},
      {"manifest of zero bytes",
       [](UploadTest& t) { WriteFile(t.uploads / (std::string(kOlder) + ".manifest"), ""); },
       {unreadable},
       0},
      {"identifier with a control character",
       [](UploadTest& t) {
         WriteFile(t.uploads / (std::string(kOlder) + ".manifest"), "a\rX-Evil: 1\r\n");
       },
       {unreadable},
       0},
      {"wrongly named package first",
       [](UploadTest& t) { t.PutPending("00readme.tvlog", "id\r\n"); },
       {Sending("00readme.tvlog"), Failed(0, 0)},
       0},
      {"accepted package cannot be deleted",
       [](UploadTest& t) {
         t.faults.refuse_remove_of = u"555555555555.tvlog";  // the older one
         t.http.responses = {Status(201)};
       },
       {Sending(kOlder)},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(uploads);
    http.requests.clear();
    http.responses.clear();
    window.texts.clear();
    faults.refuse_remove_of.clear();
    PutPending(kOlder, "id\r\n");
    PutPending(kNewer, "id\r\n");
    c.arrange(*this);
    EXPECT_FALSE(SendPending());
    EXPECT_EQ(Texts(), c.texts);
    EXPECT_EQ(http.requests.size(), c.requests) << "the newer package is never tried";
    EXPECT_TRUE(fs::exists(uploads / kNewer));
    EXPECT_TRUE(fs::exists(uploads / (std::string(kNewer) + ".manifest")));
  }
}

}  // namespace
}  // namespace logferry
