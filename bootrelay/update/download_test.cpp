/*
 * Runs DownloadVerified and DownloadFile against scripted HTTP responses and a real temporary
 * folder, and compares the target, the temporary file, the result and the exact list of log
 * events. The fixture opens a session on the scripted server and writes an old target; a test then
 * queues responses, takes a valid request from Request() and changes the part it is about. File
 * errors come from a hook on the download's own file layer, while the tests' setup and checks go
 * through the system file system and so never meet them. In a DownloadVerified event the fourth
 * number is the step and the fifth its error code. Tests that loop over cases share one fixture,
 * so each loop must restore whatever a case leaves behind.
 */
#include "bootrelay/update/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootrelay/testing/test_support.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/scripted_http.h"
#include "platform/testing/test_platform.h"

namespace bootrelay {
namespace {

using platform::testing::Sha256Of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using FailAt = platform::testing::HttpFailAt;
using test::ReadFile;
using platform::testing::ScriptedHttp;
using platform::testing::ScriptedResponse;
using test::WriteFile;

constexpr platform::FileTime kEntryTime = 133'500'000'000'000'000;

// Error texts are UTF-16; the tests compare and print them as UTF-8.
std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text).value(); }

// Breaks one call of the file layer: short writes, the time, removals, or renames over a
// read-only target (which POSIX allows and Windows refuses). The download works through its
// target's folder held open, so the faults sit in that folder's calls.
struct DownloadFaults {
  DownloadFaults() {
    using platform::testing::FileCall;
    using platform::testing::FileOp;
    using platform::testing::FileVia;
    // The hook runs before each call: returning false with an error fails the call, returning true
    // lets it go on, with whatever the hook changed in it. It captures `this`, so a DownloadFaults
    // must stay where it was built. The flags are read at call time, which lets a test switch
    // faults on and off between downloads.
    files.Before([this](FileCall& call, platform::Error* error) {
      if (call.via == FileVia::kFile) {
        // The write still goes ahead, but with half the bytes, so the download sees a short count
        // rather than an error. That is why the matching case expects "WriteFile failed" with code
        // 0.
        if (call.op == FileOp::kWrite && short_write) call.size /= 2;
        if (call.op == FileOp::kSetLastWriteTime && fail_time) {
          return platform::Fail(error, 1784, "SetFileTime failed");
        }
        // Fails just the calls that set the read-only bit. Clearing it passes, so the download
        // gets as far as its second rename and fails when it puts the attribute back.
        if (call.op == FileOp::kSetAttributes && fail_restore &&
            (call.attributes & platform::kAttributeReadOnly) != 0) {
          return platform::Fail(error, platform::kErrorAccessDenied, "SetFileInformationByHandle");
        }
        return true;
      }
      // Past this point only calls made through the held-open folder are counted or broken; calls
      // made any other way pass untouched.
      if (call.via != FileVia::kInFolder) return true;
      // Opens for writing are recorded before they succeed or fail, so the list holds attempts,
      // not files created.
      if (call.op == FileOp::kOpenFile && call.access == platform::FileAccess::kWrite) {
        dispositions.push_back(call.disposition);
      }
      if (call.op == FileOp::kRename) {
        ++moves;
        platform::FileInfo info;
        // The target is looked up through the system file system, not through `files`, so the
        // question does not pass through this hook again. A target that does not exist counts as
        // not read-only.
        const bool read_only = platform::SystemFileSystem().GetFileInfo(call.to, &info, nullptr) &&
                               (info.attributes & platform::kAttributeReadOnly) != 0;
        // `moves` already includes this rename, so refused_moves = 2 refuses the first and second
        // and lets the third through. It counts over the life of the fixture; a test that sets
        // refused_moves in a loop must first set `moves` back to 0.
        if ((read_only && refuse_read_only_target) || moves <= refused_moves) {
          return platform::Fail(error, platform::kErrorAccessDenied, "MoveFileExW failed (5)");
        }
      }
      if (call.op == FileOp::kRemoveFile && refuse_remove) {
        return platform::Fail(error, platform::kErrorSharingViolation, "in use");
      }
      return true;
    });
  }

  bool short_write = false;
  bool fail_time = false;
  bool refuse_read_only_target = false;  // like Windows
  int refused_moves = 0;                 // the first n renames fail with access denied
  bool fail_restore = false;
  bool refuse_remove = false;  // every removal fails with a sharing violation
  int moves = 0;
  std::vector<platform::FileDisposition> dispositions;
  platform::testing::FaultyFileSystem files;
};

class DownloadTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use the connection
  // without checking it. The old content is what later tells a kept target from a replaced one.
  void SetUp() override {
    ASSERT_TRUE(OpenSession(http_, SessionSettings{"h", 443, u"ua"}, &session_));
    WriteFile(target_, kOldContent);
  }

  // A request that passes every check when the server sends `content`, so a test that alters one
  // field knows which check must fail. The connection is borrowed from session_, which has to
  // outlive the request.
  DownloadRequest Request(std::string_view content) {
    DownloadRequest request;
    request.target = target_;
    request.path = "/lgdwn/fdl/Main/T/data/Relaymain.exe";
    request.connection = session_.connection.get();
    request.expected_hash = Sha256Of(content);
    request.expected_size = content.size();
    request.file_time = kEntryTime;
    return request;
  }

  void ExpectOldTargetAndNoPart() {
    EXPECT_EQ(ReadFile(target_), kOldContent);
    EXPECT_FALSE(std::filesystem::exists(part_));
  }

  static constexpr std::string_view kOldContent = "old program";
  // 150,000 + 11 = 150,011 bytes, more than two blocks of 65,536, so hashing, writing and the size
  // checks are exercised across block borders and on a partly filled last block.
  const std::string content_ = std::string(150'000, 'n') + "new program";
  test::TempFolder folder_;
  std::filesystem::path target_ = folder_ / "Relaymain.exe";
  std::filesystem::path part_ = folder_ / "Relaymain.exe.part";
  // Declared before services_, which is built from file_system_.files; members are initialized in
  // order of declaration, so the two must not be swapped.
  DownloadFaults file_system_;
  FileServices services_{file_system_.files, platform::SystemHashProvider()};
  ScriptedHttp http_;
  HttpSession session_;
};

TEST_F(DownloadTest, ReplacesTheTargetWithTheCheckedFileAndItsTime) {
  http_.responses.push_back(ScriptedResponse::Ok(content_));
  // A leftover temporary file must not stop the download or leak into the new file: it is removed
  // first, and the name is then created anew.
  WriteFile(part_, "left by a killed run");
  test::LogCapture log;
  DownloadResult result;
  ASSERT_TRUE(DownloadVerified(services_, Request(content_), &result)) << Narrow(result.error);
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.error, u"");
  EXPECT_EQ(ReadFile(target_), content_);
  EXPECT_FALSE(std::filesystem::exists(part_));
  platform::FileInfo info;
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(target_, &info, &error));
  EXPECT_EQ(info.last_write_time, kEntryTime);
  // The start event alone: a plain success logs nothing further, so an extra event here would mean
  // a fallback was taken.
  EXPECT_THAT(log.Events(), ElementsAre("2,26,28,1,0"));

  ASSERT_EQ(http_.requests.size(), 1u);
  EXPECT_EQ(http_.requests[0].method, "GET");
  EXPECT_EQ(http_.requests[0].path, "/lgdwn/fdl/Main/T/data/Relaymain.exe");
  EXPECT_EQ(http_.requests[0].headers, "Accept: application/octet-stream\r\n");
  EXPECT_EQ(http_.requests[0].largest_read, 65536u);
  // The ".part" file is created exclusively, never opened through what was there.
  EXPECT_THAT(file_system_.dispositions, ElementsAre(platform::FileDisposition::kCreateNew));
}

// Each case drops or loosens one or more checks and must still succeed. With no Content-Length,
// the expected size and hash decide whether the body is complete; with no entry, the announced
// length alone does.
TEST_F(DownloadTest, AcceptsWhatTheChecksAllow) {
  struct Case {
    const char* name;
    bool content_length;
    bool lower_case_hash;
    bool hash;
    bool size;
    bool time;
  };
  const std::vector<Case> cases = {
      {"no Content-Length, size and hash match", false, false, true, true, true},
      {"hash in lower case", true, true, true, true, true},
      {"empty hash: no hash check", true, false, false, true, true},
      {"no entry: only the Content-Length", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target_, kOldContent);
    platform::Error error;
    // Gives the old file a time that is certainly not kEntryTime, since an earlier case may have
    // left exactly that time on the target. The last case can then show that no file time was
    // applied.
    ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(target_, 1, &error));
    ScriptedResponse response = ScriptedResponse::Ok(content_);
    if (!c.content_length) response.content_length.reset();
    http_.responses.push_back(response);
    DownloadRequest request = Request(content_);
    if (c.lower_case_hash) {
      for (char& ch : request.expected_hash) ch = static_cast<char>(std::tolower(ch));
    }
    if (!c.hash) request.expected_hash.clear();
    if (!c.size) request.expected_size.reset();
    if (!c.time) request.file_time.reset();
    DownloadResult result;
    EXPECT_TRUE(DownloadVerified(services_, request, &result)) << Narrow(result.error);
    EXPECT_EQ(ReadFile(target_), content_);
    platform::FileInfo info;
    ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(target_, &info, &error));
    if (c.time) {
      EXPECT_EQ(info.last_write_time, kEntryTime);
    } else {
      EXPECT_NE(info.last_write_time, kEntryTime);
    }
  }
}

TEST_F(DownloadTest, EveryFailureKeepsTheOldTargetAndRemovesThePart) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string expected_hash;  // "" keeps the request's
    std::string error;
    std::string event;
    std::uint32_t status;
    bool short_write = false;
    bool fail_time = false;
  };
  // Starts from a response that would succeed and lets `change` spoil it, so each row shows just
  // what differs from a good download.
  auto with = [this](auto change) {
    ScriptedResponse response = ScriptedResponse::Ok(content_);
    change(response);
    return response;
  };
  const std::vector<Case> cases = {
      {"not found", with([](auto& r) { r.status = 404; }), "", "HTTP status error: 404",
       "4,26,28,8,0", 404},
      {"server error", with([](auto& r) { r.status = 500; }), "", "HTTP status error: 500",
       "4,26,28,8,0", 500},
      {"truncated body",
       with([this](auto& r) { r.body = content_.substr(0, content_.size() - 1); }), "",
       "Content-Length mismatch", "4,26,28,15,0", 200},
      {"one byte too many", with([this](auto& r) {
         // The announced length has to grow with the body: both are 150,012, so the Content-Length
         // check passes and the expected size of 150,011 is what fails. The truncated case above
         // does the reverse: it keeps the announced 150,011 but sends 150,010 bytes, and fails on
         // the Content-Length first.
         r.body = content_ + "x";
         r.content_length = std::to_string(r.body.size());
       }),
       "", "Expected file size mismatch", "4,26,28,16,0", 200},
      {"other bytes", with([this](auto& r) { r.body = std::string(content_.size(), 'z'); }), "",
       "SHA-256 mismatch", "4,26,28,17,0", 200},
      {"hash of other data", with([](auto&) {}), Sha256Of("other"), "SHA-256 mismatch",
       "4,26,28,17,0", 200},
      {"send fails", with([](auto& r) { r.fail = FailAt::kSend; }), "",
       "WinHttpSendRequest failed [12030]", "4,26,28,5,12030", 0},
      {"no response", with([](auto& r) { r.fail = FailAt::kReceive; }), "",
       "WinHttpReceiveResponse failed [12030]", "4,26,28,6,12030", 0},
      {"status unreadable", with([](auto& r) { r.fail = FailAt::kStatusCode; }), "",
       "WinHttpQueryHeaders(StatusCode) failed [12030]", "4,26,28,7,0", 0},
      {"Content-Length unreadable", with([](auto& r) { r.fail = FailAt::kContentLength; }), "",
       "WinHttpQueryHeaders(ContentLength) failed [12030]", "4,26,28,9,0", 200},
      {"read fails midway", with([](auto& r) {
         r.fail = FailAt::kRead;
         // Past the first block of 65,536 bytes, so the failure comes once part of the body has
         // already arrived and there is a partial file to clean up.
         r.fail_read_after = 70'000;
       }),
       "", "WinHttpReadData failed [12030]", "4,26,28,11,12030", 200},
      {"short write", with([](auto&) {}), "", "WriteFile failed", "4,26,28,12,0", 200, true},
      {"file time refused", with([](auto&) {}), "", "SetFileTime failed", "4,26,28,19,1784", 200,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_.responses.push_back(c.response);
    // Both faults are set for every case, not just switched on, so one case's fault does not carry
    // over into the next.
    file_system_.short_write = c.short_write;
    file_system_.fail_time = c.fail_time;
    DownloadRequest request = Request(content_);
    if (!c.expected_hash.empty()) request.expected_hash = c.expected_hash;
    test::LogCapture log;
    DownloadResult result;
    EXPECT_FALSE(DownloadVerified(services_, request, &result));
    EXPECT_TRUE(Narrow(result.error).starts_with(c.error)) << Narrow(result.error);
    // The status stays 0 when sending, receiving or reading the status fails. Once it has been
    // read it is reported even if a later step fails, so a broken body still gives 200.
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(log.Events(), ElementsAre("2,26,28,1,0", c.event));
    // The target is written once, in SetUp, and not again in this loop, so this also proves that
    // no earlier case touched it.
    ExpectOldTargetAndNoPart();
    if (c.response.status >= 300) {
      EXPECT_EQ(http_.requests.back().body_bytes_read, 0u);  // no body is read for an error
    }
  }
}

// A refused or unreadable status is logged with the error of removing the ".part" file (0 in the
// table above, where it was removed), not with the HTTP status, which DownloadFile logs.
TEST_F(DownloadTest, StatusFailuresLogTheErrorOfRemovingThePart) {
  struct Case {
    const char* name;
    std::uint32_t status;
    FailAt fail;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"not found", 404, FailAt::kNothing, "4,26,28,8,32"},
      {"status unreadable", 200, FailAt::kStatusCode, "4,26,28,7,32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse response = ScriptedResponse::Ok(content_);
    response.status = c.status;
    response.fail = c.fail;
    http_.responses.push_back(response);
    // The removal now fails with a sharing violation, code 32, and that code becomes the last
    // number of the event in place of the 0 seen when the removal works.
    file_system_.refuse_remove = true;
    test::LogCapture log;
    DownloadResult result;
    EXPECT_FALSE(DownloadVerified(services_, Request(content_), &result));
    EXPECT_THAT(log.Events(), ElementsAre("2,26,28,1,0", c.event));
    EXPECT_EQ(ReadFile(target_), kOldContent);
    // The refused removal leaves the temporary file behind, so the test deletes it itself;
    // otherwise the next case would start with a leftover.
    file_system_.refuse_remove = false;
    std::filesystem::remove(part_);
  }
}

// Three failures that come before anything is sent: no connection (step 2), no temporary file
// (step 3), no hash (step 13). Step numbers identify a step, not its place in the order: 13 is
// reported here although no request was made. One log spans all three calls, so its events are
// checked together at the end.
TEST_F(DownloadTest, FailuresBeforeTheRequest) {
  test::LogCapture log;
  DownloadResult result;
  DownloadRequest request = Request(content_);
  request.connection = nullptr;
  EXPECT_FALSE(DownloadVerified(services_, request, &result));
  EXPECT_EQ(result.error, u"Connect handle is null");

  // Folders under every ".part" name the download may take cannot be replaced.
  std::vector<std::filesystem::path> parts = {part_};
  // With part_ this makes nine names, "Relaymain.exe.part" and "Relaymain.exe.1.part" to
  // "Relaymain.exe.8.part". All must be blocked, since a single free one would let the download go
  // on.
  for (int i = 1; i <= 8; ++i) {
    parts.push_back(folder_.path() /
                    (target_.filename().string() + "." + std::to_string(i) + ".part"));
  }
  for (const std::filesystem::path& part : parts) std::filesystem::create_directory(part);
  EXPECT_FALSE(DownloadVerified(services_, Request(content_), &result));
  EXPECT_EQ(result.error, u"CreateFileW failed");
  for (const std::filesystem::path& part : parts) {
    EXPECT_TRUE(std::filesystem::is_directory(part));
    // Frees the names again, so that the next call gets past creating its file and fails on the
    // hash instead.
    std::filesystem::remove(part);
  }

  platform::testing::FailingHashProvider no_hashes;
  FileServices without_hashes{file_system_.files, no_hashes};
  EXPECT_FALSE(DownloadVerified(without_hashes, Request(content_), &result));
  EXPECT_EQ(result.error, u"SHA-256 initialization failed");

  EXPECT_THAT(log.Events(), ElementsAre("2,26,28,1,0", "4,26,28,2,0", "2,26,28,1,0",
                                        "4,26,28,3,0", "2,26,28,1,0", "4,26,28,13,0"));
  ExpectOldTargetAndNoPart();
  EXPECT_TRUE(http_.requests.empty());
}

TEST_F(DownloadTest, ReadOnlyTargetIsReplacedOrKeptWithItsAttribute) {
  struct Case {
    const char* name;
    int refused_moves;  // on top of the refusal for the read-only target
    bool fail_restore;
    bool replaced;
    std::vector<std::string> events;
  };
  // In the first case the read-only attribute alone refuses the first rename; once it is cleared,
  // the second goes through. In the other two, refused_moves = 2 also refuses that second rename,
  // so the attribute has to be put back. Failing to do so adds an event (step 21) but does not
  // hide the rename's own error (step 18), which is logged after it.
  const std::vector<Case> cases = {
      {"replaced after clearing read-only", 0, false, true, {"2,26,28,1,0", "2,26,28,20,0"}},
      {"second rename fails: read-only restored", 2, false, false,
       {"2,26,28,1,0", "4,26,28,18,5"}},
      {"restoring fails too", 2, true, false,
       {"2,26,28,1,0", "4,26,28,21,5", "4,26,28,18,5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target_, kOldContent);
    platform::Error error;
    ASSERT_TRUE(platform::SystemFileSystem().SetAttributes(target_, platform::kAttributeReadOnly,
                                                           &error));
    file_system_.refuse_read_only_target = true;
    file_system_.moves = 0;
    file_system_.refused_moves = c.refused_moves;
    file_system_.fail_restore = c.fail_restore;
    http_.responses.push_back(ScriptedResponse::Ok(content_));
    test::LogCapture log;
    DownloadResult result;
    EXPECT_EQ(DownloadVerified(services_, Request(content_), &result), c.replaced);
    EXPECT_EQ(ReadFile(target_), c.replaced ? content_ : std::string(kOldContent));
    EXPECT_FALSE(std::filesystem::exists(part_));
    EXPECT_THAT(log.Events(), ElementsAreArray(c.events));
    platform::FileInfo info;
    ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(target_, &info, &error));
    const bool read_only = (info.attributes & platform::kAttributeReadOnly) != 0;
    // True just for the second case: a replaced target is a new file without the attribute, and a
    // failed restore leaves the old file writable.
    EXPECT_EQ(read_only, !c.replaced && !c.fail_restore);
    if (!c.replaced) {
      EXPECT_TRUE(Narrow(result.error).starts_with("MoveFileExW failed [5]"));
    }
    // Makes the target writable again, so that the next case can rewrite it and the folder can be
    // cleaned up.
    ASSERT_TRUE(platform::SystemFileSystem().SetAttributes(target_, platform::kAttributeNormal,
                                                           &error));
  }
}

// The update lists are downloaded into TEMP, which ordinary users can write: a link they plant as
// the temporary file or as the target never has what it points at written, replaced or changed.
TEST_F(DownloadTest, LinksPlantedAsTheTemporaryOrTheTargetNeverReachWhatTheyPointAt) {
  const std::filesystem::path victim = folder_ / "victim";
  struct Case {
    const char* name;
    std::filesystem::path link;
    int refused_moves;
    bool replaced;
    std::vector<std::string> events;
  };
  // In the last case just the first rename is refused, so a second attempt would succeed. The
  // expected failure therefore shows that a link as the target gets no retry and no clearing of
  // attributes, unlike a read-only file.
  const std::vector<Case> cases = {
      {"the .part file", part_, 0, true, {"2,26,28,1,0"}},
      {"the target", target_, 0, true, {"2,26,28,1,0"}},
      {"a target whose rename is refused", target_, 1, false, {"2,26,28,1,0", "4,26,28,18,5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error error;
    // Removed before writing, because writing to a target that is still a link would go through it
    // into the victim.
    std::filesystem::remove(target_);
    WriteFile(target_, kOldContent);
    WriteFile(victim, "victim");
    // Read-only, so that clearing the attribute through the link would show up in the check of the
    // victim's attributes below.
    ASSERT_TRUE(platform::SystemFileSystem().SetAttributes(victim, platform::kAttributeReadOnly,
                                                           &error));
    std::filesystem::remove(c.link);
    if (!platform::testing::MakeLink(victim, c.link)) {
      GTEST_SKIP() << platform::testing::kNoLinksHere;
    }
    file_system_.moves = 0;
    file_system_.refused_moves = c.refused_moves;
    http_.responses.push_back(ScriptedResponse::Ok(content_));
    test::LogCapture log;
    DownloadResult result;

    EXPECT_EQ(DownloadVerified(services_, Request(content_), &result), c.replaced);

    EXPECT_THAT(log.Events(), ElementsAreArray(c.events));
    EXPECT_EQ(ReadFile(victim), "victim");
    platform::FileInfo info;
    ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(victim, &info, &error));
    EXPECT_EQ(info.attributes & platform::testing::kPortableAttributes,
              platform::kAttributeReadOnly);
    if (c.replaced) {
      EXPECT_FALSE(platform::testing::IsLink(target_));
      EXPECT_EQ(ReadFile(target_), content_);
    }
    // exists() follows links and reports false for one that points nowhere, so the link itself is
    // checked for as well.
    EXPECT_FALSE(platform::testing::IsLink(part_) || std::filesystem::exists(part_));
    ASSERT_TRUE(platform::SystemFileSystem().SetAttributes(victim, platform::kAttributeNormal,
                                                           &error));
  }
}

// A list is kept in memory as it arrived, and bounded: a longer body is a failed download that
// leaves the old target, no ".part" and no bytes.
TEST_F(DownloadTest, TheBodyIsKeptAsItArrivedUpToItsLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    bool downloaded;
    std::vector<std::string> events;
  };
  // The limit is inclusive: 150,011 bytes pass a limit of 150,011 and fail one of 150,010.
  const Case cases[] = {
      {"within the limit", content_.size(), true, {"2,26,28,1,0"}},
      {"one byte over it", content_.size() - 1, false, {"2,26,28,1,0", "4,26,28,22,0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target_, kOldContent);
    http_.responses.push_back(ScriptedResponse::Ok(content_));
    DownloadRequest request = Request(content_);
    // Old content in the caller's string must be replaced, not appended to, and must be gone after
    // a failure too.
    std::string body = "stale";
    request.body = &body;
    request.body_limit = c.limit;
    test::LogCapture log;
    DownloadResult result;
    EXPECT_EQ(DownloadVerified(services_, request, &result), c.downloaded);
    EXPECT_THAT(log.Events(), ElementsAreArray(c.events));
    if (c.downloaded) {
      EXPECT_EQ(body, content_);
      EXPECT_EQ(ReadFile(target_), content_);
    } else {
      EXPECT_EQ(body, "");
      EXPECT_EQ(Narrow(result.error),
                "the file is larger than " + std::to_string(c.limit) + " bytes");
      ExpectOldTargetAndNoPart();
    }
  }
}

// Folders planted where a list is written cost its download nothing: the ".part" name taken
// makes another one be used, and a list whose file cannot be replaced counts as it arrived. A
// download kept only as a file still fails when its target cannot be replaced.
TEST_F(DownloadTest, FoldersPlantedAsTheTemporaryOrTheTargetStopNoListDownload) {
  struct Case {
    const char* name;
    std::filesystem::path planted;
    bool keep_body;
    bool downloaded;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"the .part name", part_, false, true, {"2,26,28,1,0"}},
      {"the target, of a list", target_, true, true, {"2,26,28,1,0", "2,26,28,23,5"}},
      {"the target, of a file", target_, false, false, {"2,26,28,1,0", "4,26,28,18,5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted or downloaded; remove_all is needed because a planted
    // folder is not empty.
    std::filesystem::remove_all(target_);
    std::filesystem::remove_all(part_);
    if (c.planted != target_) WriteFile(target_, kOldContent);
    std::filesystem::create_directory(c.planted);
    // The file inside shows afterwards that the folder was neither emptied nor replaced.
    WriteFile(c.planted / "inside", "planted");
    http_.responses.push_back(ScriptedResponse::Ok(content_));
    DownloadRequest request = Request(content_);
    std::string body;
    if (c.keep_body) {
      request.body = &body;
      request.body_limit = content_.size();
    }
    test::LogCapture log;
    DownloadResult result;

    EXPECT_EQ(DownloadVerified(services_, request, &result), c.downloaded) << Narrow(result.error);

    EXPECT_THAT(log.Events(), ElementsAreArray(c.events));
    EXPECT_EQ(ReadFile(c.planted / "inside"), "planted");
    if (c.keep_body) {
      EXPECT_EQ(body, content_);
    }
    if (c.planted != target_) {
      EXPECT_EQ(ReadFile(target_), content_);
    }
    // The set holds one name when the target itself is the planted folder and two when the ".part"
    // name is. Either way, a leftover such as "Relaymain.exe.1.part" would make it differ.
    EXPECT_EQ(platform::testing::FileNamesIn(folder_.path()),
              (std::set<std::string>{target_.filename().string(), c.planted.filename().string()}));
  }
}

// A list file that another process holds open without delete sharing cannot be replaced on
// Windows; the list still counts as it arrived. (POSIX has no share modes: the rename works.)
TEST_F(DownloadTest, AListHeldOpenByAnotherStillCountsAsItArrived) {
  WriteFile(target_, kOldContent);
  platform::Error error;
  // Sharing reads but not deletion is what makes Windows refuse to rename another file over this
  // one while the handle is open.
  auto held = platform::SystemFileSystem().OpenFile(target_, platform::FileAccess::kRead,
                                                    platform::FileDisposition::kOpenExisting,
                                                    {.share = platform::kShareRead}, &error);
  ASSERT_NE(held, nullptr) << error.text;
  http_.responses.push_back(ScriptedResponse::Ok(content_));
  DownloadRequest request = Request(content_);
  std::string body;
  request.body = &body;
  request.body_limit = content_.size();
  test::LogCapture log;
  DownloadResult result;
  EXPECT_TRUE(DownloadVerified(services_, request, &result)) << Narrow(result.error);
  EXPECT_EQ(body, content_);
  // Closed before the target is read back and the temporary folder removed, as the open handle
  // could get in the way on Windows.
  held.reset();
#ifdef _WIN32
  // The code is left open, since the refused rename may be reported as access denied or as a
  // sharing violation.
  EXPECT_THAT(log.Events(), ElementsAre("2,26,28,1,0", ::testing::StartsWith("2,26,28,23,")));
  EXPECT_EQ(ReadFile(target_), kOldContent);
#else
  EXPECT_THAT(log.Events(), ElementsAre("2,26,28,1,0"));
  EXPECT_EQ(ReadFile(target_), content_);
#endif
  EXPECT_FALSE(std::filesystem::exists(part_));
}

TEST_F(DownloadTest, DownloadFileBuildsThePathAndLogsTheStatusOfAFailure) {
  FileEntry entry{Sha256Of(content_), content_.size(), kEntryTime, "Relaymain.exe"};
  UpdateClass update_class(services_);
  ScriptedResponse not_found = ScriptedResponse::Ok("");
  not_found.status = 404;
  // Responses are used in the order they are queued: the first call gets the 404, the second the
  // file.
  http_.responses.push_back(not_found);
  http_.responses.push_back(ScriptedResponse::Ok(content_));

  test::LogCapture log;
  EXPECT_FALSE(DownloadFile(update_class, session_, "T9", target_, &entry, "data/Relaymain.exe"));
  EXPECT_TRUE(DownloadFile(update_class, session_, "T9", target_, &entry, "data/Relaymain.exe"));
  // A remote name outside the folder is refused before anything is sent or logged.
  EXPECT_FALSE(DownloadFile(update_class, session_, "T9", target_, &entry, "../Relaymain.exe"));
  // The failed call logs twice: step 8 from DownloadVerified with the code of removing the
  // temporary file, then DownloadFile's own event carrying the HTTP status, 404. The refused
  // remote name adds neither an event nor a request.
  EXPECT_THAT(log.Events(),
              ElementsAre("2,26,28,1,0", "4,26,28,8,0", "4,62,1,5,404", "2,26,28,1,0"));
  ASSERT_EQ(http_.requests.size(), 2u);
  EXPECT_EQ(http_.requests[1].path, "/lgdwn/fdl/Main/T9/data/Relaymain.exe");
  EXPECT_EQ(ReadFile(target_), content_);
}

}  // namespace
}  // namespace bootrelay
