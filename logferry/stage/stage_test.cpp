#include "logferry/stage/stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logferry/testing/test_support.h"

namespace logferry {
namespace {

namespace fs = std::filesystem;
using test::PackageEntries;
using test::WorkerFixture;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr std::string_view kFirstName = "20240529162640_0a0b0c0d-0e0f-4000-8000-000000000001.tvlog";

CollectedLog Collected(const fs::path& trl, std::u16string_view relative) {
  CollectedLog log{.relative_path = std::u16string(relative), .size = 0, .modified = 0, .id = {}};
  platform::FileInfo info;
  platform::Error error;
  auto file = platform::SystemFileSystem().OpenFile(
      collected_log_path(trl, log).value_or(fs::path()), platform::FileAccess::kReadAttributes,
      platform::FileDisposition::kOpenExisting, {.share = platform::kShareAll}, &error);
  EXPECT_TRUE(file != nullptr && file->GetInfo(&info, &error)) << error.text;
  log.size = info.size;
  log.modified = static_cast<std::int64_t>(info.last_write_time);
  log.id = info.id;
  return log;
}

class StageTest : public ::testing::Test, public WorkerFixture {
 protected:
  void SetUp() override { fs::create_directories(uploads); }
  bool Stage(const LogBatch& batch) {
    const auto upload_folder = UploadFolder();
    return stage_batch(services.stage, *upload_folder, uploads, trl, u"alice_01", batch,
                       &left_out);
  }
  void RemoveLeftovers() { remove_staging_leftovers(*UploadFolder(), uploads); }

  std::size_t left_out = 0;
};

TEST(PackageNameTest, IsTheLocalTimeStampAndTheGuid) {
  const std::u16string guid = u"0123abcd-ef01-4a2b-c3d4-0516273849fa";
  EXPECT_EQ(package_name({{2024, 5, 9}, 7, 6, 5}, guid),
            u"20240509070605_0123abcd-ef01-4a2b-c3d4-0516273849fa");
  EXPECT_EQ(package_name({{2024, 12, 31}, 23, 59, 59}, guid).size(), kPackageNameLength);

  test::FakeGuids guids;
  guids.scripted.push_back({0xABCDEF01, 0x2345, 0x4789, {0xAB, 0xCD, 0xEF, 1, 2, 3, 4, 5}});
  EXPECT_EQ(new_package_guid(guids), u"abcdef01-2345-4789-abcd-ef0102030405");
  guids.fail = true;
  EXPECT_EQ(new_package_guid(guids), u"");
}

TEST_F(StageTest, PackageHoldsTheLogsInBatchOrderThenTheReportsAndHasItsManifest) {
  PutLog("a.log", "first log\n");
  PutLog(fs::path("sub") / "b.log", "second log\n");
  reports.clock.SetUtcOffset(9 * 3600);  // the time stamp is local: 2024-05-30 01:26:40
  const LogBatch batch = {Collected(trl, u"a.log"), Collected(trl, u"sub/b.log")};
  ASSERT_TRUE(Stage(batch));

  const std::string name = "20240530012640_0a0b0c0d-0e0f-4000-8000-000000000001.tvlog";
  EXPECT_THAT(UploadFolderNames(), ElementsAre(name, name + ".manifest"));
  const auto entries = PackageEntries(uploads / name);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_THAT(entries[0], Pair("Common/TRL/a.log", "first log\n"));
  EXPECT_THAT(entries[1], Pair("Common/TRL/sub/b.log", "second log\n"));
  EXPECT_EQ(entries[2].first, "System/system_info.json");
  EXPECT_EQ(entries[3].first, "System/network_info.json");
  EXPECT_EQ(entries[4].first, "System/network_history.json");
  EXPECT_EQ(test::ReadFile(uploads / (name + ".manifest")),
            "alice_01\r\na.log\t10\t" + std::to_string(batch[0].modified) + "\r\nsub/b.log\t11\t" +
                std::to_string(batch[1].modified) + "\r\n");
}

TEST_F(StageTest, EmptyBatchGivesTheReportsAloneAndAOneLineManifest) {
  ASSERT_TRUE(Stage({}));
  const std::string name(kFirstName);
  EXPECT_THAT(UploadFolderNames(), ElementsAre(name, name + ".manifest"));
  EXPECT_EQ(PackageEntries(uploads / name).size(), 3u);
  EXPECT_EQ(test::ReadFile(uploads / (name + ".manifest")), "alice_01\r\n");
}

// Whatever fails, the queue gains nothing, and no stage folder or manifest is left.
TEST_F(StageTest, AFailedStagingLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(StageTest&)> arrange;
  };
  const Case cases[] = {
      {"no GUID", [](StageTest& t) { t.guids.fail = true; }},
      {"a report cannot be written",
       [](StageTest& t) { t.faults.refuse_write_of = u"network_info.json"; }},
      {"the manifest cannot be written",
       [](StageTest& t) { t.faults.refuse_write_of = u".tvlog.manifest"; }},
      {"the package cannot be moved into the queue",
       [](StageTest& t) { t.faults.refuse_rename = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(uploads);
    fs::create_directories(uploads);
    guids.fail = false;
    faults.refuse_rename = false;
    faults.refuse_write_of.clear();
    PutLog("a.log", "log\n");
    const LogBatch batch = {Collected(trl, u"a.log")};
    c.arrange(*this);
    EXPECT_FALSE(Stage(batch));
    EXPECT_THAT(UploadFolderNames(), IsEmpty());
    EXPECT_EQ(test::ReadFile(trl / "a.log"), fs::exists(trl / "a.log") ? "log\n" : "");
  }
}

// A log the package cannot take is left out of package and manifest and stays in TRL; the rest is
// staged. A log swapped for another file since collection counts as one the package cannot take.
TEST_F(StageTest, LogsThePackageCannotTakeAreLeftOutAndTheRestIsStaged) {
  PutLog("a.log", "kept\n");
  PutLog("b.log", "vanishes\n");
  PutLog("c.log", "swapped\n");
  // ':' is a name character on POSIX only; the archive path refuses it.
  constexpr bool kColonNames = sizeof(fs::path::value_type) == 1;
  if (kColonNames) PutLog("d:e.log", "colon\n");
  LogBatch batch = {Collected(trl, u"a.log"), Collected(trl, u"b.log"), Collected(trl, u"c.log")};
  if (kColonNames) batch.push_back(Collected(trl, u"d:e.log"));
  fs::remove(trl / "b.log");
  platform::testing::ReplaceFile(trl / "c.log", "another file\n", folder.path() / "c.log.old");

  ASSERT_TRUE(Stage(batch));
  EXPECT_EQ(left_out, kColonNames ? 3u : 2u);
  const std::string name(kFirstName);
  const auto entries = PackageEntries(uploads / name);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_THAT(entries[0], Pair("Common/TRL/a.log", "kept\n"));
  EXPECT_EQ(test::ReadFile(uploads / (name + ".manifest")),
            "alice_01\r\na.log\t5\t" + std::to_string(batch[0].modified) + "\r\n");
  EXPECT_EQ(test::ReadFile(trl / "c.log"), "another file\n");
  if (kColonNames) {
    EXPECT_EQ(test::ReadFile(trl / "d:e.log"), "colon\n");
  }
}

// A package held for a moment by another program (an antivirus, an indexer) still moves into the
// queue; one held for longer than the few tries fails the staging and leaves nothing queued.
TEST_F(StageTest, AMoveRefusedForAMomentIsTriedAgain) {
  PutLog("a.log", "log\n");
  const LogBatch batch = {Collected(trl, u"a.log")};
  faults.busy_renames = 2;
  ASSERT_TRUE(Stage(batch));
  const std::string name(kFirstName);
  EXPECT_THAT(UploadFolderNames(), ElementsAre(name, name + ".manifest"));
  faults.busy_renames = 1000;
  EXPECT_FALSE(Stage(batch));
  faults.busy_renames = 0;
  EXPECT_THAT(UploadFolderNames(), ElementsAre(name, name + ".manifest"));
}

// Where no id could be read for a collected log (some network shares), the file opened is the
// one collected only while it has the size and time the collection saw.
TEST_F(StageTest, ALogWithoutAnIdIsTheCollectedOneOnlyWhileItsSizeAndTimeAre) {
  PutLog("a.log", "same\n");
  PutLog("b.log", "grows\n");
  LogBatch batch = {Collected(trl, u"a.log"), Collected(trl, u"b.log")};
  for (CollectedLog& log : batch) log.id = {};
  WriteFile(trl / "b.log", "grows longer\n");
  ASSERT_TRUE(Stage(batch));
  EXPECT_EQ(left_out, 1u);
  const auto entries = PackageEntries(uploads / std::string(kFirstName));
  ASSERT_EQ(entries.size(), 4u);  // a.log and the three reports
  EXPECT_THAT(entries[0], Pair("Common/TRL/a.log", "same\n"));
}

// A stage folder swapped for a link while the reports are written steers nothing: the files go
// into the folder that was made, nothing lands in or is removed from the link's target, and no
// package reaches the queue.
TEST_F(StageTest, AStageFolderSwappedForALinkSteersNothing) {
  PutLog("a.log", "log\n");
  const LogBatch batch = {Collected(trl, u"a.log")};
  const fs::path victim = folder.path() / "victim";
  fs::create_directories(victim);
  WriteFile(victim / "keep.txt", "mine");
  bool swapped = false;
  std::string swap_error;
  faults.before_change = [&] {
    if (swapped || !swap_error.empty()) return;
    for (const auto& entry : fs::directory_iterator(uploads)) {
      const std::string stage = entry.path().filename().string();
      if (!stage.starts_with(".stage-")) continue;
      // Windows refuses to rename a folder held open, and Wine makes no links: then nothing
      // can be swapped in and the test has nothing to show.
      std::error_code error;
      fs::rename(entry.path(), uploads / (stage + "-moved"), error);
      if (!error) fs::create_directory_symlink(victim, entry.path(), error);
      swapped = !error;
      if (error) swap_error = error.message();
      return;
    }
  };
  const bool staged = Stage(batch);
  faults.before_change = nullptr;
  if (!swapped) GTEST_SKIP() << "no stage folder could be swapped here: " << swap_error;
  EXPECT_FALSE(staged);
  std::vector<std::string> victim_names;
  for (const auto& entry : fs::directory_iterator(victim)) {
    victim_names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(victim_names, ElementsAre("keep.txt"));
  EXPECT_EQ(test::ReadFile(victim / "keep.txt"), "mine");
  for (const std::string& name : UploadFolderNames()) EXPECT_FALSE(name.ends_with(".tvlog"));

  RemoveLeftovers();  // the next start removes the link as a link and the moved folder
  EXPECT_THAT(UploadFolderNames(), IsEmpty());
  EXPECT_EQ(test::ReadFile(victim / "keep.txt"), "mine");
}

// A run killed at any moment leaves the queue consistent: before every change staging makes,
// each package the queue would list is complete and has its whole manifest.
TEST_F(StageTest, TheQueueNeverListsAnIncompletePackageOrOneWithoutItsManifest) {
  PutLog("a.log", std::string(200000, 'a'));
  const LogBatch batch = {Collected(trl, u"a.log")};
  const std::string name(kFirstName);
  const std::string manifest =
      "alice_01\r\na.log\t200000\t" + std::to_string(batch[0].modified) + "\r\n";
  int moments = 0;
  faults.before_change = [&] {
    ++moments;
    for (const std::string& file : UploadFolderNames()) {
      if (!file.ends_with(".tvlog")) continue;
      EXPECT_EQ(file, name);
      EXPECT_EQ(PackageEntries(uploads / file).size(), 4u) << "incomplete at moment " << moments;
      EXPECT_EQ(test::ReadFile(uploads / (file + ".manifest")), manifest)
          << "manifest incomplete at moment " << moments;
    }
  };
  ASSERT_TRUE(Stage(batch));
  faults.before_change = nullptr;
  EXPECT_GT(moments, 5);
  EXPECT_THAT(UploadFolderNames(), ElementsAre(name, name + ".manifest"));
}

// A second Logferry starting while this one stages removes the stage folder at some moment: the
// staging then fails without a package, or completes with its manifest; never a package alone.
TEST_F(StageTest, CleanupAtAnyMomentOfAStagingNeverLeavesAPackageWithoutItsManifest) {
  PutLog("a.log", std::string(100000, 'a'));
  const LogBatch batch = {Collected(trl, u"a.log")};
  int moments = 0;
  faults.before_change = [&] { ++moments; };
  ASSERT_TRUE(Stage(batch));
  const int total = moments;
  for (int moment = 1; moment <= total; ++moment) {
    SCOPED_TRACE("cleanup at moment " + std::to_string(moment));
    fs::remove_all(uploads);
    fs::create_directories(uploads);
    int seen = 0;
    bool inside = false;
    faults.before_change = [&] {
      if (inside || ++seen != moment) return;
      inside = true;
      RemoveLeftovers();
      inside = false;
    };
    const bool staged = Stage(batch);
    faults.before_change = nullptr;
    RemoveLeftovers();  // the next start
    const auto names = UploadFolderNames();
    const std::size_t packages = std::count_if(
        names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".tvlog"); });
    EXPECT_EQ(packages, staged ? 1u : 0u);
    EXPECT_EQ(names.size(), 2 * packages) << "each package with its manifest, nothing else";
  }
}

// A second Logferry moves its package into the queue and removes its stage folder between the two
// tests the clean-up makes of a manifest: the manifest stays, whichever test came first.
TEST_F(StageTest, CleanupBetweenTheMoveIntoTheQueueAndTheStageRemovalKeepsTheManifest) {
  const std::string name(kFirstName);
  const fs::path stage = uploads / ".stage-0a0b0c0d-0e0f-4000-8000-000000000001";
  fs::create_directories(stage);
  WriteFile(stage / name, "package");
  WriteFile(uploads / (name + ".manifest"), "alice_01\r\n");
  faults.refuse_remove_of = u".tvlog";  // the clean-up cannot take the stage folder away
  bool moved = false;
  faults.after_entry_info = [&] {
    if (moved) return;
    moved = true;
    fs::rename(stage / name, uploads / name);
    fs::remove_all(stage);
  };
  RemoveLeftovers();
  EXPECT_TRUE(moved);
  EXPECT_THAT(UploadFolderNames(), ElementsAre(name, name + ".manifest"));
}

TEST_F(StageTest, LeftoversOfKilledRunsAreRemovedAndTheQueueIsKept) {
  const fs::path outside = folder.path() / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "keep.log", "not ours");
  const fs::path stage = uploads / ".stage-0a0b0c0d-0e0f-4000-8000-000000000009";
  fs::create_directories(stage / "deeper");
  WriteFile(stage / "system_info.json", "{}");
  WriteFile(stage / "20240529162640_0a0b0c0d-0e0f-4000-8000-000000000009.tvlog", "partial");
  WriteFile(stage / "deeper" / "x", "x");
  std::error_code no_links;  // Wine makes none; the rest of the clean-up is shown even so
  fs::create_directory_symlink(outside, stage / "link", no_links);
  fs::create_directory_symlink(outside, uploads / ".stage-link", no_links);
  WriteFile(uploads / "20240101000000_0a0b0c0d-0e0f-4000-8000-000000000008.tvlog.manifest", "x");
  PutPending("20240101000000_0a0b0c0d-0e0f-4000-8000-000000000007.tvlog", "id\r\n");
  WriteFile(uploads / "readme.tvlog", "not a package, but queued");

  // A stage folder that cannot be removed keeps its manifest: its staging may still be running.
  const fs::path held = uploads / ".stage-0a0b0c0d-0e0f-4000-8000-000000000006";
  fs::create_directories(held);
  WriteFile(held / "held.json", "{}");
  WriteFile(uploads / "20240101000000_0a0b0c0d-0e0f-4000-8000-000000000006.tvlog.manifest", "x");
  faults.refuse_remove_of = u"held.json";

  RemoveLeftovers();
  EXPECT_THAT(UploadFolderNames(),
              ElementsAre(".stage-0a0b0c0d-0e0f-4000-8000-000000000006",
                          "20240101000000_0a0b0c0d-0e0f-4000-8000-000000000006.tvlog.manifest",
                          "20240101000000_0a0b0c0d-0e0f-4000-8000-000000000007.tvlog",
                          "20240101000000_0a0b0c0d-0e0f-4000-8000-000000000007.tvlog.manifest",
                          "readme.tvlog"));
  EXPECT_EQ(test::ReadFile(outside / "keep.log"), "not ours") << "links are never followed";
}

}  // namespace
}  // namespace logferry
