#include "logferry/collect/collect.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/testing/fake_process.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"

namespace logferry {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempFolder;
using platform::testing::WriteFile;

constexpr platform::FileTime kTime = 133500000000000000;  // 2024-01-19

TEST(LocateProgramDirectoryTest, GivesTheExecutablesFolderOrEmpty) {
  struct Case {
    const char* name;
    std::optional<fs::path> module_path;
    fs::path expected;
  };
  const Case cases[] = {
      {"folder of the executable", fs::path("/opt/torvane/Logferry"), fs::path("/opt/torvane")},
      {"doubled separator dropped", fs::path("/opt/torvane//Logferry"), fs::path("/opt/torvane")},
      {"query fails", std::nullopt, fs::path()},
      {"empty answer", fs::path(), fs::path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::FakeProcessServices process;
    process.module_path = c.module_path.value_or(fs::path());
    process.fail_module_path = !c.module_path;
    EXPECT_EQ(locate_program_directory(process), c.expected);
  }
}

// Each row builds a fresh TRD, so a marker from one row cannot count in the next. The rows
// separate the two conditions on a folder: an invalid name matters only once the folder is marked,
// so an unmarked "al ice" is passed over while a marked one gives "unknown".
TEST(FindLegacyIdTest, OnlyOneValidlyNamedMarkedFolderGivesItsName) {
  enum Marker { kNone, kFile, kFolder };
  struct Folder {
    std::string name;
    Marker marker;
  };
  // 26 letters plus the six characters "AB_-09" make exactly 32, the longest name accepted, and
  // cover each kind of allowed character. The appended "Z" is itself allowed, so the 33-character
  // row can fail on length alone.
  const std::string name32 = "abcdefghijklmnopqrstuvwxyzAB_-09";
  const std::string name33 = name32 + "Z";
  struct Case {
    const char* name;
    bool make_trd;
    std::vector<Folder> folders;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {"alice marked, bob not", true, {{"alice", kFile}, {"bob", kNone}}, u"alice"},
      {"two marked", true, {{"alice", kFile}, {"carol", kFile}}, u"unknown"},
      {"marked name with a space", true, {{"al ice", kFile}}, u"unknown"},
      {"unmarked invalid name ignored", true, {{"al ice", kNone}, {"bob", kFile}}, u"bob"},
      {"32 characters", true, {{name32, kFile}}, platform::WidenAscii(name32)},
      {"33 characters", true, {{name33, kFile}}, u"unknown"},
      {"user.trd is a folder", true, {{"alice", kFolder}}, u"alice"},
      {"no marked folder", true, {{"alice", kNone}}, u"unknown"},
      {"empty TRD", true, {}, u"unknown"},
      {"no TRD", false, {}, u"unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder program;
    if (c.make_trd) fs::create_directory(program / "TRD");
    for (const Folder& folder : c.folders) {
      const fs::path path = program.path() / "TRD" / folder.name;
      fs::create_directory(path);
      if (folder.marker == kFile) WriteFile(path / "user.trd", "");
      // find_legacy_id only asks whether information on "user.trd" can be had and does not look at
      // its type, so a folder of that name marks its parent just as a file does.
      if (folder.marker == kFolder) fs::create_directory(path / "user.trd");
    }
    // A file of that name in TRD itself marks nothing.
    if (c.make_trd) WriteFile(program / "TRD" / "user.trd", "");
    EXPECT_EQ(find_legacy_id(platform::SystemFileSystem(), program.path()), c.expected);
  }
}

// Reduces a comparison result to -1, 0 or 1, because compare_paths promises only the sign: 7 gives
// 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int sign(int value) { return (value > 0) - (value < 0); }

// The last row tells code units from code points: U+1F40E is stored as the pair D83D DC0E, and
// FF21 is greater than D83D, so the first path sorts later although its code point is the smaller
// one.
TEST(ComparePathsTest, SeparatorRunsAreOneSeparatorThatSortsFirst) {
  struct Case {
    std::u16string a;
    std::u16string b;
    int expected;  // sign of compare_paths(a, b)
  };
  const Case cases[] = {
      {u"a/z.log", u"a.log", -1},  // the element a sorts before a.log
      {u"a\\z.log", u"a.log", -1},
      {u"a/b", u"a b", -1},     // a separator sorts before a space
      {u"a//b", u"a/b", 0},     // a run counts as one
      {u"a\\/\\b", u"a/b", 0},  // in any mix
      {u"a//c", u"a/b", 1},     // and the comparison goes on after it
      {u"a", u"a/b", -1},       // the path that ends first sorts first
      {u"a", u"a.log", -1},
      {u"a/", u"a", 1},
      {u"", u"a", -1},
      {u"", u"", 0},
      {u"B.log", u"a.log", -1},  // code units, no case folding
      {u"\u00e9.log", u"z.log", 1},
      {u"\uff21", u"\U0001F40E", 1},  // UTF-16 units, not code points
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.a).value_or("?") + " vs " +
                 platform::Utf16ToUtf8(c.b).value_or("?"));
    EXPECT_EQ(sign(compare_paths(c.a, c.b)), c.expected);
    // Swapping the arguments must flip the sign. std::sort in collect_logs needs such a consistent
    // order, and the swap also runs the mirrored branches without rows of their own.
    EXPECT_EQ(sign(compare_paths(c.b, c.a)), -c.expected);
  }
}

// Records the folders listed; breaks the listing of chosen folders or an entry's information.
struct WalkFaults {
  explicit WalkFaults(platform::testing::FaultyFileSystem& files) {
    using platform::testing::FileCall;
    using platform::testing::FileOp;
    using platform::testing::FileVia;
    files.Before([this](FileCall& call, platform::Error* error) {
      if (call.op != FileOp::kList || call.via != FileVia::kFolder) return true;
      listed.push_back(call.path);
      if (access_denied.contains(call.path) || broken.contains(call.path)) call.entries->clear();
      if (access_denied.contains(call.path)) {
        return platform::Fail(error, platform::kErrorAccessDenied, "FindFirstFileW failed");
      }
      if (broken.contains(call.path)) {
        return platform::Fail(error, 1117, "FindFirstFileW failed (1117)");
      }
      return true;
    });
    files.After([this](FileCall& call, bool ok, platform::Error*) {
      if (call.op != FileOp::kList || call.via != FileVia::kFolder) return ok;
      for (platform::DirectoryEntry& entry : *call.entries) {
        if (no_info.contains(entry.path)) entry.info.reset();
        if (listing_ids_zero && entry.info) entry.info->id.file = 0;
      }
      return ok;
    });
  }

  std::set<fs::path> access_denied;
  std::set<fs::path> broken;  // listing fails with an I/O error
  std::set<fs::path> no_info;
  // The listing reports every file ID as 0 on its volume, as ReFS and some network shares do.
  bool listing_ids_zero = false;
  std::vector<fs::path> listed;
};

class CollectLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(program.path().empty());
    fs::create_directory(trl);
  }

  // Creates the parent folders as needed, and sets the time last because writing the content would
  // change it. It works on the system's file system directly, so preparing files does not raise
  // `files.opened`.
  void Log(const fs::path& relative, std::string_view bytes, platform::FileTime time = kTime) {
    const fs::path path = trl / relative;
    fs::create_directories(path.parent_path());
    WriteFile(path, bytes);
    EXPECT_TRUE(platform::SystemFileSystem().SetLastWriteTime(path, time, nullptr));
  }

  static std::vector<std::u16string> RelativePaths(const CollectedLogs& collected) {
    std::vector<std::u16string> paths;
    for (const CollectedLog& log : collected.logs) paths.push_back(log.relative_path);
    return paths;
  }

  TempFolder program;
  fs::path trl = program.path() / "TRL";
  platform::testing::FaultyFileSystem files;
  WalkFaults walk{files};
};

TEST_F(CollectLogsTest, SortsByPathOrderWithSizesAndTimesFromTheWalk) {
  Log("b.log", "bb", kTime + 2);
  Log("a.log", "a", kTime + 1);
  Log(fs::path("a") / "z.log", "zzz", kTime + 3);

  const CollectedLogs collected = collect_logs(files, program.path());

  ASSERT_EQ(RelativePaths(collected),
            (std::vector<std::u16string>{u"a/z.log", u"a.log", u"b.log"}));
  EXPECT_EQ(collected.oversize_count, 0u);
  const CollectedLog& first = collected.logs[0];
  EXPECT_EQ(first.size, 3u);
  EXPECT_EQ(first.modified, static_cast<std::int64_t>(kTime + 3));
  EXPECT_EQ(collected.logs[2].size, 2u);
  EXPECT_EQ(collected.logs[2].modified, static_cast<std::int64_t>(kTime + 2));
  EXPECT_EQ(files.Count(platform::testing::FileOp::kOpenFile), 0) << "collection reads no file";
}

TEST_F(CollectLogsTest, FileAtTheCapIsCollectedOneByteOverIsOnlyCounted) {
  Log("at_cap.log", "");
  Log("over_cap.log", "");
  // Sets the length without writing 60 MiB of content; the walk only looks at the reported size.
  fs::resize_file(trl / "at_cap.log", kMaxCollectedLogSize);
  fs::resize_file(trl / "over_cap.log", kMaxCollectedLogSize + 1);
  Log(fs::path("sub") / "big.log", "");
  fs::resize_file(trl / "sub" / "big.log", kMaxCollectedLogSize + 1000);

  const CollectedLogs collected = collect_logs(files, program.path());

  ASSERT_EQ(RelativePaths(collected), std::vector<std::u16string>{u"at_cap.log"});
  EXPECT_EQ(collected.logs[0].size, kMaxCollectedLogSize);
  EXPECT_EQ(collected.oversize_count, 2u);
}

TEST_F(CollectLogsTest, MissingOrEmptyLogFolderGivesNothing) {
  EXPECT_TRUE(collect_logs(files, program.path()).logs.empty());
  // The first call walked an existing, empty TRL. With the folder gone, opening it gives null and
  // collect_logs returns before any listing.
  fs::remove(trl);
  const CollectedLogs collected = collect_logs(files, program.path());
  EXPECT_TRUE(collected.logs.empty());
  EXPECT_EQ(collected.oversize_count, 0u);
}

TEST_F(CollectLogsTest, LinksAreNeverCollectedAndLinkedFoldersNeverEntered) {
  Log("real.log", "r");
  TempFolder outside;
  WriteFile(outside / "elsewhere.log", "e");
  std::error_code error;
  fs::create_symlink(trl / "real.log", trl / "link.log", error);
  if (!error) fs::create_directory_symlink(outside.path(), trl / "linked", error);
  if (!error) fs::create_directory_symlink(trl, trl / "loop", error);
  if (error) GTEST_SKIP() << "cannot create symbolic links here: " << error.message();

  const CollectedLogs collected = collect_logs(files, program.path());

  EXPECT_EQ(RelativePaths(collected), std::vector<std::u16string>{u"real.log"});
  EXPECT_EQ(walk.listed, std::vector<fs::path>{trl});
}

// The id staging checks a log by is the one its handle gives, whatever the listing reports.
TEST_F(CollectLogsTest, ALogsIdIsTheOneItsHandleGives) {
  Log("a.log", "a");
  platform::Error error;
  auto file = platform::SystemFileSystem().OpenFile(trl / "a.log", platform::FileAccess::kRead,
                                                    platform::FileDisposition::kOpenExisting,
                                                    {.share = platform::kShareAll}, &error);
  ASSERT_NE(file, nullptr) << error.text;
  platform::FileInfo opened;
  ASSERT_TRUE(file->GetInfo(&opened, &error)) << error.text;
  for (const bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "listing ids 0" : "listing ids as they are");
    walk.listing_ids_zero = zero;
    const CollectedLogs collected = collect_logs(files, program.path());
    ASSERT_EQ(collected.logs.size(), 1u);
    EXPECT_TRUE(collected.logs[0].id.known());
    EXPECT_EQ(collected.logs[0].id, opened.id);
  }
}

// A TRL that is a link leads out of the program folder: nothing is collected through it.
TEST_F(CollectLogsTest, ATrlThatIsALinkIsNotWalked) {
  Log("real.log", "r");
  // This first run shows that the tree does yield a log when reached directly, so the empty result
  // further down is due to the link.
  CollectedLogs collected = collect_logs(files, program.path());
  ASSERT_EQ(RelativePaths(collected), std::vector<std::u16string>{u"real.log"});
  EXPECT_TRUE(collected.logs[0].id.known());

  TempFolder linked_program;
  std::error_code error;
  fs::create_directory_symlink(trl, linked_program / "TRL", error);
  if (error) GTEST_SKIP() << "cannot create symbolic links here: " << error.message();
  collected = collect_logs(files, linked_program.path());
  EXPECT_TRUE(collected.logs.empty());
}

TEST_F(CollectLogsTest, NameThatIsNotUtf8IsLeftOutWithEverythingBelowIt) {
  if constexpr (sizeof(fs::path::value_type) != 1) GTEST_SKIP() << "names are UTF-16 here";
  Log("good.log", "g");
  Log("bad\xFF.log", "b");
  Log(fs::path("bad\xFE") / "inner.log", "i");

  const CollectedLogs collected = collect_logs(files, program.path());

  EXPECT_EQ(RelativePaths(collected), std::vector<std::u16string>{u"good.log"});
  EXPECT_EQ(walk.listed, std::vector<fs::path>{trl});
}

TEST_F(CollectLogsTest, AccessDeniedFolderIsSkippedAndEntriesWithoutInformationToo) {
  Log("a.log", "a");
  Log(fs::path("denied") / "secret.log", "s");
  Log(fs::path("open") / "b.log", "b");
  Log(fs::path("open") / "unreadable.log", "u");
  walk.access_denied.insert(trl / "denied");
  walk.no_info.insert(trl / "open" / "unreadable.log");

  const CollectedLogs collected = collect_logs(files, program.path());

  EXPECT_EQ(RelativePaths(collected), (std::vector<std::u16string>{u"a.log", u"open/b.log"}));
}

TEST_F(CollectLogsTest, OtherListingErrorEndsTheWalkKeepingWhatWasFound) {
  Log("top.log", "t");
  Log(fs::path("broken") / "lost.log", "l");
  Log(fs::path("s1") / "one.log", "1");
  Log(fs::path("s2") / "two.log", "2");
  walk.broken.insert(trl / "broken");

  const CollectedLogs collected = collect_logs(files, program.path());

  // The walk order within a folder is the file system's; whatever was listed before the broken
  // folder is kept, and nothing is listed after it.
  ASSERT_FALSE(walk.listed.empty());
  EXPECT_EQ(walk.listed.back(), trl / "broken");
  std::set<std::u16string> expected{u"top.log"};
  for (const fs::path& folder : walk.listed) {
    if (folder == trl / "s1") expected.insert(u"s1/one.log");
    if (folder == trl / "s2") expected.insert(u"s2/two.log");
  }
  const std::vector<std::u16string> got = RelativePaths(collected);
  EXPECT_EQ(std::set<std::u16string>(got.begin(), got.end()), expected);
}

}  // namespace
}  // namespace logferry
