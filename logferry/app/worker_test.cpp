/*
 * Covers the worker from its small parts up to whole runs: the texts with numbers in them, the
 * single finish, the cutting into batches, and then run_worker over real folders with scripted
 * HTTP answers. A run test puts logs in TRL or a package in the upload folder, scripts one answer
 * for each package it expects to be sent, and calls Run. It then compares the status texts in
 * order, the requests, and what is left on disk. The network report's probe does not appear among
 * the requests here.
 */
#include "logferry/app/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logferry/app/status_texts.h"
#include "logferry/package/package_test_support.h"
#include "logferry/testing/test_support.h"

namespace logferry {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScriptedResponse;
using test::PackageEntries;
using test::WorkerFixture;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 48 * kMiB is 50331648, the worker's kBatchSizeLimit.
constexpr std::uint64_t kMiB = 1024 * 1024;
// These names can be fixed because the fixture's clock stands still and its GUIDs count up: the
// first package of a run ends in 1, the second in 2.
constexpr std::string_view kFirstPackage =
    "20240529162640_0a0b0c0d-0e0f-4000-8000-000000000001.tvlog";
constexpr std::string_view kSecondPackage =
    "20240529162640_0a0b0c0d-0e0f-4000-8000-000000000002.tvlog";
constexpr std::string_view kLeftover = "20240101090000_11111111-2222-4333-8444-555555555555.tvlog";

// The product's texts, written out again so that a changed constant shows here.
constexpr std::string_view kComplete = "ログ送信が完了しました。";
constexpr std::string_view kIncomplete = "ログ送信が完了していません。次回起動時に再送します。";
constexpr std::string_view kError = "ログ送信中にエラーが発生しました。次回起動時に再送します。";
constexpr std::string_view kNoProgramDirectory = "プログラム配置先を取得できません。";

std::string Collecting(int count) {
  return "ログを収集しています。対象 " + std::to_string(count) + " 件";
}
std::string Sending(std::string_view name) { return "ログを送信しています: " + std::string(name); }

// An answer that differs from the default only in its HTTP status.
ScriptedResponse Status(std::uint32_t status) {
  ScriptedResponse response;
  response.status = status;
  return response;
}

TEST(StatusTextsTest, NumbersAndNamesGoIntoTheFixedTexts) {
  const auto utf8 = [](const std::u16string& text) { return platform::Utf16ToUtf8(text).value(); };
  EXPECT_EQ(utf8(collecting_text(12)), "ログを収集しています。対象 12 件");
  EXPECT_EQ(utf8(oversize_text(3)),
            "送信できたログは完了しました。容量超過のログ 3 件は残っています。");
  EXPECT_EQ(utf8(sending_text(u"a.tvlog")), "ログを送信しています: a.tvlog");
  EXPECT_EQ(utf8(send_failed_text(500, 0)),
            "送信に失敗しました。HTTP=500 Windows=0。次回起動時に再送します。");
  // The largest 32-bit code must print unsigned; passed through a signed int it would read -1.
  EXPECT_EQ(utf8(send_failed_text(0, 4294967295u)),
            "送信に失敗しました。HTTP=0 Windows=4294967295。次回起動時に再送します。");
  EXPECT_EQ(utf8(std::u16string(kWindowTitle)), "Torvane ログ送信");
  EXPECT_EQ(utf8(std::u16string(kTextPreparing)), "ログ送信を準備しています。");
}

TEST(WorkerStatusTest, FinishClearsTheBusyFlagAndPostsOnce) {
  platform::testing::RecordingStatusWindow window;
  BusyFlag busy{true};
  WorkerStatus status(window, busy);
  status.show_status(u"one");
  status.finish_worker(false);
  EXPECT_FALSE(busy.load());
  // The second call gives the opposite outcome, so the recorded list shows which of the two was
  // kept.
  status.finish_worker(true);
  EXPECT_THAT(window.texts, ElementsAre(u"one"));
  EXPECT_THAT(window.finished, ElementsAre(false));
}

// Sizes in, sizes of each batch out.
TEST(CutIntoBatchesTest, ClosesABatchBeforeItWouldPass48MiBOrHold9997Logs) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::vector<std::vector<std::uint64_t>> batches;
  };
  const std::vector<std::uint64_t> many(10000, 1);
  // A file is weighed before it is added. 30 + 30 = 60 MiB would pass the limit, so the first
  // batch closes; 30 + 10 = 40 MiB then fits in the second. At 48 MiB - 1 one more byte reaches
  // the limit exactly and is allowed, an empty file adds nothing, and the next byte starts a new
  // batch. With 10000 logs the count decides: 9997 and then 3.
  const Case cases[] = {
      {"no logs: one empty batch", {}, {{}}},
      {"30 + 30 + 10 MiB",
       {30 * kMiB, 30 * kMiB, 10 * kMiB},
       {{30 * kMiB}, {30 * kMiB, 10 * kMiB}}},
      {"exactly 48 MiB stays open for an empty file only",
       {48 * kMiB - 1, 1, 0, 1},
       {{48 * kMiB - 1, 1, 0}, {1}}},
      {"a file above the limit travels alone", {1, 60 * kMiB, 1}, {{1}, {60 * kMiB}, {1}}},
      {"9997 logs fill a batch",
       std::vector<std::uint64_t>(9997, 1),
       {std::vector<std::uint64_t>(9997, 1)}},
      {"10000 small logs",
       many,
       {std::vector<std::uint64_t>(9997, 1), std::vector<std::uint64_t>(3, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CollectedLog> logs;
    // The sizes are only numbers, with no files behind them. The one-character path keeps the
    // manifest small, so that size and count alone decide.
    for (const std::uint64_t size : c.sizes) logs.push_back({u"r", size, 0, {}});
    std::vector<std::vector<std::uint64_t>> got;
    for (const LogBatch& batch : cut_into_batches(std::move(logs))) {
      got.emplace_back();
      for (const CollectedLog& log : batch) got.back().push_back(log.size);
    }
    EXPECT_EQ(got, c.batches);
  }
}

// Long paths would overflow the package's own 4 MiB manifest long before 9997 logs: the batch
// closes first, and every batch's manifest fits.
TEST(CutIntoBatchesTest, ClosesABatchBeforeThePackageManifestCouldOverflow) {
  std::vector<CollectedLog> logs;
  for (int i = 0; i < 9997; ++i) {
    std::u16string path(300, u'p');
    const std::u16string number = platform::WidenAscii(std::to_string(100000 + i));
    // The number overwrites the first six characters, 100000 to 109996, which makes each path
    // different and keeps each at 300 characters.
    path.replace(0, number.size(), number);
    // At one byte each, 9997 logs come nowhere near 48 MiB and just reach the count limit without
    // passing it, so only the manifest can force a second batch.
    logs.push_back({path, 1, 0, {}});
  }
  const std::vector<LogBatch> batches = cut_into_batches(std::move(logs));
  ASSERT_GE(batches.size(), 2u);
  std::size_t total = 0;
  for (const LogBatch& batch : batches) {
    // Adds up the bound again for each batch, the reports' share first and then each log's, so the
    // check does not lean on the cut's own sums.
    std::size_t manifest = reports_manifest_size_bound();
    for (const CollectedLog& log : batch) manifest += log_manifest_size_bound(log);
    EXPECT_LE(manifest, kMaxManifestLength);
    total += batch.size();
  }
  // The cut must not lose or repeat a log.
  EXPECT_EQ(total, 9997u);
}

// Run works on the test's own thread, so everything is recorded by the time it returns.
class WorkerTest : public ::testing::Test, public WorkerFixture {
 protected:
  void Run() { run_worker(services, status); }
};

TEST_F(WorkerTest, NoLogsStillSendsOnePackageOfTheReports) {
  // One answer is enough: an empty log list still gives one empty batch, and so one package.
  http.responses = {Status(201)};
  Run();
  EXPECT_THAT(Texts(), ElementsAre(Collecting(0), Sending(kFirstPackage), kComplete));
  EXPECT_THAT(window.finished, ElementsAre(true));
  EXPECT_FALSE(busy.load());
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_THAT(UploadFolderNames(), IsEmpty());
}

TEST_F(WorkerTest, LeftoversGoFirstThenEachBatchIsStagedAndSentBeforeTheNext) {
  PutPending(kLeftover, "old_id\r\n");
  PutLog("a.log", "aaa");
  PutLog("b.log", "bbb");
  guids.scripted.clear();
  // The leftover takes the 200 and the new package the 201; both count as delivered.
  http.responses = {Status(200), Status(201)};
  std::vector<std::vector<std::string>> queue_at_each_text;
  // Lists the upload folder each time a text is shown, because the end state alone could not prove
  // that the leftover was gone before collecting began.
  window.on_show = [&] { queue_at_each_text.push_back(UploadFolderNames()); };
  Run();
  EXPECT_THAT(Texts(),
              ElementsAre(Sending(kLeftover), Collecting(2), Sending(kFirstPackage), kComplete));
  EXPECT_THAT(window.finished, ElementsAre(true));
  ASSERT_EQ(http.requests.size(), 2u);
  // The leftover goes out under the ID it was queued with, while the package built in this run
  // carries "unknown".
  EXPECT_THAT(http.requests[0].headers, ::testing::HasSubstr("X-Legacy-ID: old_id\r\n"));
  EXPECT_THAT(http.requests[1].headers, ::testing::HasSubstr("X-Legacy-ID: unknown\r\n"));
  // The request path ends with the GUID from the package's name, without the time before it or the
  // extension.
  EXPECT_THAT(http.requests[1].path, ::testing::EndsWith("0a0b0c0d-0e0f-4000-8000-000000000001"));
  EXPECT_FALSE(fs::exists(trl / "a.log")) << "delivered unchanged";
  EXPECT_FALSE(fs::exists(trl / "b.log"));
  ASSERT_EQ(queue_at_each_text.size(), 4u);
  EXPECT_THAT(queue_at_each_text[1], IsEmpty()) << "the leftover was retired before collecting";
}

TEST_F(WorkerTest, TwoBatchesAreTwoPackagesInOrder) {
  // 30 + 30 MiB would pass the limit: the first file travels alone. Sparse files keep this cheap.
  ASSERT_TRUE(test::MakeSparseFile(trl / "a.log", 30 * kMiB));
  ASSERT_TRUE(test::MakeSparseFile(trl / "b.log", 30 * kMiB));
  http.responses = {Status(201), Status(201)};
  Run();
  // Collecting shows once, and its 2 counts logs and not packages.
  EXPECT_THAT(Texts(), ElementsAre(Collecting(2), Sending(kFirstPackage), Sending(kSecondPackage),
                                   kComplete));
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_GT(http.requests[0].body.size(), 0u);
}

// A log the package cannot take stays in TRL and is tried again next start; everything else is
// sent and delivered in the same run, and the run says it is not complete.
TEST_F(WorkerTest, ALogLeftOutOfItsPackageLeavesTheRunIncompleteAfterEverythingElseIsSent) {
  PutLog("a.log", "aaa");
  PutLog("app-2024-05-01T10:00:00.log", "iso");  // ':' has no place in an archive path
  PutLog("\xE3\x83\xAD\xE3\x82\xB0.log", "japanese");
  http.responses = {Status(201)};
  Run();
  // The 3 counts every log found, including the one that the package then leaves out.
  EXPECT_THAT(Texts(), ElementsAre(Collecting(3), Sending(kFirstPackage), kIncomplete));
  EXPECT_THAT(window.details, ElementsAre(::testing::StartsWith("1 log could not be packed")));
  EXPECT_THAT(window.finished, ElementsAre(false));
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_FALSE(fs::exists(trl / "a.log"));
  EXPECT_FALSE(fs::exists(trl / "\xE3\x83\xAD\xE3\x82\xB0.log")) << "any name is deleted";
  EXPECT_EQ(test::ReadFile(trl / "app-2024-05-01T10:00:00.log"), "iso");
  EXPECT_THAT(UploadFolderNames(), IsEmpty());
}

// A TEMP or LogUpload that is a link ends the run with the error text, touching nothing.
TEST_F(WorkerTest, AnUploadFolderThatIsALinkEndsTheRunTouchingNothing) {
  PutLog("a.log", "aaa");
  const fs::path victim = folder.path() / "victim";
  fs::create_directories(victim / "LogUpload");
  WriteFile(victim / "LogUpload" / "keep.txt", "mine");
  fs::create_directories(program / "TEMP");
  // Both levels are tried, as a link at either one would lead the worker into the victim folder.
  for (const fs::path& link : {program / "TEMP", program / "TEMP" / "LogUpload"}) {
    SCOPED_TRACE(link.string());
    // On a link, remove_all removes the link and not its target, so the victim folder survives
    // into the second round.
    fs::remove_all(program / "TEMP");
    if (link != program / "TEMP") fs::create_directories(program / "TEMP");
    std::error_code error;
    // Linking TEMP to victim makes TEMP/LogUpload resolve to victim/LogUpload; the second round
    // links there directly. Following either link would reach keep.txt.
    fs::create_directory_symlink(link == program / "TEMP" ? victim : victim / "LogUpload", link,
                                 error);
    if (error) GTEST_SKIP() << "cannot create symbolic links here: " << error.message();
    window.texts.clear();
    window.finished.clear();
    // The round before cleared the flag, and finish_worker posts nothing while it is false.
    busy = true;
    Run();
    EXPECT_THAT(Texts(), ElementsAre(kError));
    EXPECT_TRUE(http.requests.empty());
    EXPECT_EQ(test::ReadFile(trl / "a.log"), "aaa");
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(victim)) {
      names.push_back(entry.path().lexically_relative(victim).string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("LogUpload", "LogUpload/keep.txt"));
  }
}

TEST_F(WorkerTest, EveryFailureEndsTheRunWithItsText) {
  struct Case {
    const char* name;
    std::function<void(WorkerTest&)> arrange;
    std::vector<std::string> texts;
    std::string detail_part;  // of the one English line after the texts; empty: none
  };
  const std::string server = " to logs.example.invalid:8443 (from the test): ";
  const Case cases[] = {
      {"no program folder",
       [](WorkerTest& t) { t.process.fail_module_path = true; },
       {std::string(kNoProgramDirectory)},
       ""},
      {"a leftover is refused: no collection",
       [](WorkerTest& t) {
         // A refused leftover ends the run at once: no collecting text follows, although a.log is
         // waiting, and neither does the incomplete text that a refused new package brings.
         t.PutPending(kLeftover, "id\r\n");
         t.http.responses = {Status(500)};
       },
       {Sending(kLeftover), "送信に失敗しました。HTTP=500 Windows=0。次回起動時に再送します。"},
       std::string(kLeftover) + server + "the server answered HTTP 500"},
      {"the new package is refused",
       [](WorkerTest& t) { t.http.responses = {Status(503)}; },
       {Collecting(1), Sending(kFirstPackage),
        "送信に失敗しました。HTTP=503 Windows=0。次回起動時に再送します。",
        std::string(kIncomplete)},
       std::string(kFirstPackage) + server + "the server answered HTTP 503"},
      {"staging fails",
       [](WorkerTest& t) { t.guids.fail = true; },
       {Collecting(1), std::string(kIncomplete)},
       "a package could not be staged in " + uploads.string() + "; its logs stay in TRL"},
      {"a log too large",
       [](WorkerTest& t) {
         // 60 MiB is 62914560 bytes, so this file is one byte larger. It is missing from the
         // collecting count, which stays at 1 for a.log, and appears in the closing text instead.
         ASSERT_TRUE(test::MakeSparseFile(t.trl / "huge.log", 62914561));
         t.http.responses = {Status(201)};
       },
       {Collecting(1), Sending(kFirstPackage),
        "送信できたログは完了しました。容量超過のログ 1 件は残っています。"},
       ""},
      {"the upload folder cannot be made",
       [](WorkerTest& t) { t.faults.make_directory_error = platform::kErrorAccessDenied; },
       {std::string(kError)},
       "TEMP"},
      {"an exception of the standard library",
       [](WorkerTest& t) { t.faults.throw_on_list = true; },
       {std::string(kError)},
       "bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Failed cases leave packages or logs behind; the next run would send those packages first or
    // count those logs.
    fs::remove_all(uploads);
    fs::remove_all(trl);
    PutLog("a.log", "aaa");
    window.texts.clear();
    window.finished.clear();
    window.details.clear();
    http.requests.clear();
    http.responses.clear();
    busy = true;
    // A new source starts the GUIDs from the beginning, so each case's package is kFirstPackage
    // again, and it also drops the failure set by an earlier case.
    guids = test::FakeGuids();
    process.fail_module_path = false;
    faults.make_directory_error = 0;
    faults.throw_on_list = false;
    // The case's own changes come after the resets, which would otherwise undo them.
    c.arrange(*this);
    Run();
    EXPECT_EQ(Texts(), c.texts);
    if (c.detail_part.empty()) {
      EXPECT_THAT(window.details, IsEmpty());
    } else {
      EXPECT_THAT(window.details, ElementsAre(::testing::HasSubstr(c.detail_part)));
    }
    // Every case ends with false, even the one whose package was delivered, because a log stayed
    // behind.
    EXPECT_THAT(window.finished, ElementsAre(false));
    EXPECT_FALSE(busy.load());
  }
}

}  // namespace
}  // namespace logferry
