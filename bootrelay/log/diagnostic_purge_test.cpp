#include "bootrelay/log/diagnostic_purge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "bootrelay/log/log_test_support.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/test_platform.h"

namespace bootrelay::test {
namespace {

constexpr platform::FileTime kDayTicks = 24ULL * 3600 * 1000 * platform::kFileTimeTicksPerMs;

// Fails chosen calls by file name, as a locked file or a denied folder would, and lets a test act
// between the purge's steps as another process could.
struct PurgeFaults {
  PurgeFaults() {
    using platform::testing::FileCall;
    using platform::testing::FileOp;
    using platform::testing::FileVia;
    files.Before([this](FileCall& call, platform::Error* error) {
      const std::string name = call.path.filename().string();
      if (call.op == FileOp::kGetInfo && call.via != FileVia::kFolder &&
          call.via != FileVia::kFile && unreadable.count(name) != 0) {
        return platform::Fail(error, platform::kErrorAccessDenied,
                              "GetFileAttributesExW failed (5)");
      }
      if (call.op == FileOp::kOpenDirectory && call.via == FileVia::kPath && deny_open &&
          name == "PatDiagnostic") {
        return platform::Fail(error, platform::kErrorAccessDenied, "CreateFileW failed (5)");
      }
      if (call.op == FileOp::kRemoveFile && undeletable.count(name) != 0) {
        return platform::Fail(error, platform::kErrorAccessDenied, "DeleteFileW failed (5)");
      }
      return true;
    });
    files.After([this](FileCall& call, bool ok, platform::Error* error) {
      if (call.op == FileOp::kGetInfo && call.via == FileVia::kPath &&
          call.path.filename() == "PatDiagnostic" && after_folder_check) {
        after_folder_check();
      }
      if (call.op != FileOp::kList || call.via != FileVia::kFolder || !ok) return ok;
      if (after_listing) after_listing();
      if (!listing_fails_after) return true;
      std::erase_if(*call.entries, [&](const platform::DirectoryEntry& entry) {
        return !entry.path.filename().string().starts_with(*listing_fails_after);
      });
      return platform::Fail(error, 1117, "FindNextFileW failed (1117)");
    });
  }

  std::set<std::string> undeletable;
  std::set<std::string> unreadable;
  bool deny_open = false;  // the PatDiagnostic folder's
  // Listing fails with 1117 after handing back only the entries whose names start with this.
  std::optional<std::string> listing_fails_after;
  std::function<void()> after_folder_check;
  std::function<void()> after_listing;
  platform::testing::FaultyFileSystem files;
};

class PurgeTest : public ProcessLogTest {
 protected:
  platform::FileSystem& file_system() override { return faulty_.files; }

  std::filesystem::path folder() const { return directory_ / "PatDiagnostic"; }

  // Creates `path` with a last write `age` before the fake clock's now.
  void MakeFile(const std::filesystem::path& path, platform::FileTime age) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. The age has to be set
    // afterwards, or the write would replace the last write time.
    std::ofstream(path) << "diagnostic";
    SetAge(path, age);
  }
  void SetAge(const std::filesystem::path& path, platform::FileTime age) {
    platform::Error error;
    // Goes straight to the system's file system, so the faults a test has chosen cannot disturb
    // its own preparation.
    ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(
        path, platform::UnixMsToFileTime(clock_.UnixMs()) - age, &error))
        << error.text;
  }

  // Runs a whole log session (the purge runs inside StartLog) and returns the record lines.
  std::vector<std::string> RunLogSession() {
    EXPECT_TRUE(StartLog(u"v", directory_, u"Bootrelay"));
    EndLog();
    std::vector<std::string> lines = SplitLines(ReadFile(LogPath("20261215")));
    EXPECT_GE(lines.size(), 9u);
    // A session with a silent purge has nine lines, six before the purge's place and three after
    // it. With 11 lines, those at index 6 and 7 are returned.
    return std::vector<std::string>(lines.begin() + 6, lines.end() - 3);
  }

  PurgeFaults faulty_;
};

TEST_F(PurgeTest, DeletesOnlyPatdiagFilesOlderThanThirtyDaysDirectlyInTheFolder) {
  struct Case {
    const char* name;
    platform::FileTime age;
    bool deleted;
  };
  const Case cases[] = {
      {"old.patdiag", 31 * kDayTicks, true},
      {"young.patdiag", 29 * kDayTicks, false},
      {"at-cut-off.patdiag", 30 * kDayTicks, false},
      {"just-past.patdiag", 30 * kDayTicks + 1, true},
      {"old.txt", 31 * kDayTicks, false},
      {"UPPER.PATDIAG", 31 * kDayTicks, false},  // not "OLD": Windows names are case-blind
      {"old.patdiag.bak", 31 * kDayTicks, false},
      {"nested/old.patdiag", 31 * kDayTicks, false},
  };
  for (const Case& c : cases) MakeFile(folder() / c.name, c.age);
  MakeFile(folder() / "readonly.patdiag", 40 * kDayTicks);
  std::filesystem::permissions(folder() / "readonly.patdiag", std::filesystem::perms::owner_read);
  std::filesystem::create_directories(folder() / "sub.patdiag");
  SetAge(folder() / "sub.patdiag", 40 * kDayTicks);
  MakeFile(directory_ / "outside.patdiag", 40 * kDayTicks);
  const bool linked =
      platform::testing::MakeLink(directory_ / "outside.patdiag", folder() / "link.patdiag");
  // A hard link shares the outside file's attributes: left alone too.
  std::filesystem::create_hard_link(directory_ / "outside.patdiag", folder() / "hard.patdiag");

  EXPECT_TRUE(RunLogSession().empty()) << "a purge without trouble leaves no record";
  EXPECT_TRUE(std::filesystem::exists(folder() / "hard.patdiag"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(folder() / c.name), !c.deleted);
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "readonly.patdiag"));
  EXPECT_TRUE(std::filesystem::is_directory(folder() / "sub.patdiag"));
  if (linked) {
    EXPECT_TRUE(platform::testing::IsLink(folder() / "link.patdiag"));
  }
  EXPECT_TRUE(std::filesystem::exists(directory_ / "outside.patdiag"));
}

TEST_F(PurgeTest, LeavesAnythingButAPlainFolderAloneWithoutARecord) {
  const std::filesystem::path elsewhere = directory_ / "elsewhere";
  MakeFile(elsewhere / "old.patdiag", 40 * kDayTicks);
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: this system cannot make it
  };
  const Case cases[] = {
      {"no folder", [] { return true; }},
      {"a file named PatDiagnostic", [&] { MakeFile(folder(), 40 * kDayTicks); return true; }},
      {"a link to a folder",
       [&] { return platform::testing::MakeLink(elsewhere, folder(), /*to_directory=*/true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away what the case before left: nothing, a file or a link. Removing a link leaves the
    // folder it points to untouched, so the old file in it is still there for the check below.
    std::filesystem::remove(folder());
    std::filesystem::remove(LogPath("20261215"));
    if (!c.make()) continue;
    EXPECT_TRUE(RunLogSession().empty());
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "old.patdiag"));
  }
}

TEST_F(PurgeTest, AFileThatCannotBeDeletedIsReportedWithItsSealedNameAndTheOthersAreStillPurged) {
  const auto keys = TestKeys();
  MakeFile(folder() / "a-locked.patdiag", 40 * kDayTicks);
  MakeFile(folder() / "b-old.patdiag", 40 * kDayTicks);
  MakeFile(folder() / "c-locked.patdiag", 40 * kDayTicks);
  faulty_.undeletable = {"a-locked.patdiag", "c-locked.patdiag"};

  const std::vector<std::string> records = RunLogSession();

  EXPECT_FALSE(std::filesystem::exists(folder() / "b-old.patdiag"));
  ASSERT_EQ(records.size(), 4u);
  // A set, so the test does not depend on the order in which the directory lists its files.
  std::set<std::string> reported;
  // Each failed file gives a pair: a data record with key 2 and the sealed name, then the event
  // with step 2 and code 5.
  for (std::size_t i = 0; i < records.size(); i += 2) {
    const std::string data_prefix = "D,1797346770000,4,35,17,2,E,";
    ASSERT_EQ(records[i].rfind(data_prefix, 0), 0u) << records[i];
    EXPECT_EQ(records[i + 1], "R,1797346770000,4,35,17,2,5");
    const std::string sealed = records[i].substr(data_prefix.size());
    EXPECT_EQ(sealed.find("locked"), std::string::npos) << "the name is never readable";
    // A name that cannot be unsealed enters the set as "unreadable" and so fails the comparison
    // below. Without keys, just the record's form and the absence of the plain name are checked.
    if (keys) reported.insert(Unseal(sealed, *keys).value_or("unreadable"));
  }
  if (keys) {
    EXPECT_EQ(reported, (std::set<std::string>{"a-locked.patdiag", "c-locked.patdiag"}));
  }
}

TEST_F(PurgeTest, FolderFailuresEndThePurgeWithOneEvent) {
  MakeFile(folder() / "old.patdiag", 40 * kDayTicks);

  faulty_.unreadable = {"PatDiagnostic"};
  EXPECT_EQ(RunLogSession(), std::vector<std::string>{"R,1797346770000,4,35,17,1,5"});
  // The folder check must pass again, or the second session would stop there and never reach the
  // refused open.
  faulty_.unreadable.clear();
  std::filesystem::remove(LogPath("20261215"));

  faulty_.deny_open = true;
  EXPECT_EQ(RunLogSession(), std::vector<std::string>{"R,1797346770000,4,35,17,3,5"});
  EXPECT_TRUE(std::filesystem::exists(folder() / "old.patdiag"));
}

TEST_F(PurgeTest, AListingThatFailsPartWayStillHandlesWhatItListed) {
  MakeFile(folder() / "a-listed.patdiag", 40 * kDayTicks);
  MakeFile(folder() / "a-locked.patdiag", 40 * kDayTicks);
  MakeFile(folder() / "b-unlisted.patdiag", 40 * kDayTicks);
  // Two of the three files are handed back: one is deleted, the other gives its pair of records.
  // The listing's own event comes last, with 1117 and not the 5 of the failed delete, since the
  // purge keeps the listing's error aside.
  faulty_.listing_fails_after = "a-";
  faulty_.undeletable = {"a-locked.patdiag"};

  const std::vector<std::string> records = RunLogSession();

  EXPECT_FALSE(std::filesystem::exists(folder() / "a-listed.patdiag"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "b-unlisted.patdiag"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].starts_with("D,1797346770000,4,35,17,2,E,")) << records[0];
  EXPECT_EQ(records[1], "R,1797346770000,4,35,17,2,5");
  EXPECT_EQ(records[2], "R,1797346770000,4,35,17,3,1117") << "the listing's error ends the purge";
}

TEST_F(PurgeTest, AReadOnlyFileWhoseDeleteFailsGetsItsAttributeBack) {
  MakeFile(folder() / "kept.patdiag", 40 * kDayTicks);
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().SetAttributes(folder() / "kept.patdiag",
                                                         platform::kAttributeReadOnly, &error));
  faulty_.undeletable = {"kept.patdiag"};

  EXPECT_EQ(RunLogSession().size(), 2u);

  platform::FileInfo info;
  ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(folder() / "kept.patdiag", &info, &error));
  // Attributes outside the mask are not compared.
  EXPECT_EQ(info.attributes & platform::testing::kPortableAttributes,
            platform::kAttributeReadOnly);
}

// Ordinary users can write the log folder and so can swap PatDiagnostic for a link to any folder
// while the elevated purge runs.
TEST_F(PurgeTest, AFolderSwappedForALinkNeverLetsThePurgeDeleteWhereItPoints) {
  const std::filesystem::path victims = directory_ / "victims";
  const std::filesystem::path moved = directory_ / "moved";
  // Windows refuses to rename a directory that is open (the purge holds it without delete
  // sharing), so there the swap cannot happen at all.
  std::filesystem::create_directories(folder());
  {
    platform::Error error;
    auto held = platform::SystemFileSystem().OpenDirectory(folder(), &error);
    ASSERT_NE(held, nullptr) << error.text;
    std::error_code refused;
    std::filesystem::rename(folder(), moved, refused);
    if (refused) GTEST_SKIP() << "an open directory cannot be renamed here";
    // The rename worked, so the folder is put back under its name before the cases start; the
    // handle is closed at the end of this block.
    std::filesystem::rename(moved, folder());
  }
  if (!platform::testing::MakeLink(victims, directory_ / "probe-link", true)) {
    GTEST_SKIP() << platform::testing::kNoLinksHere;
  }
  // Afterwards the purge's real folder, with its files, is at `moved`, and the old path leads into
  // `victims`.
  auto swap = [&] {
    std::filesystem::rename(folder(), moved);
    ASSERT_TRUE(platform::testing::MakeLink(victims, folder(), /*to_directory=*/true));
  };
  struct Case {
    const char* name;
    bool after_check;  // else after the folder was opened and listed
    bool own_files_purged;
  };
  // Swapped after the check, the open meets a link and the purge ends silently, so its own old
  // file survives in `moved`. Swapped after the listing, the deletes go through the directory
  // already open, so the file disappears from `moved` although the path now leads elsewhere.
  const Case cases[] = {
      {"swapped after the check", true, false},
      {"swapped after it was opened", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(moved);
    // After the first case this is the link, and it must go before the files are made, or the new
    // "old.patdiag" would be written through it into `victims`.
    std::filesystem::remove(folder());
    std::filesystem::remove(LogPath("20261215"));
    MakeFile(folder() / "old.patdiag", 40 * kDayTicks);
    // Same name and age as the purge's own file, so a delete that followed the link would hit it.
    MakeFile(victims / "old.patdiag", 40 * kDayTicks);
    (c.after_check ? faulty_.after_folder_check : faulty_.after_listing) = swap;

    EXPECT_TRUE(RunLogSession().empty());

    // Both are cleared because the next case sets just one; a leftover callback would swap the
    // folder at the earlier point as well.
    faulty_.after_folder_check = nullptr;
    faulty_.after_listing = nullptr;
    EXPECT_TRUE(std::filesystem::exists(victims / "old.patdiag"));
    EXPECT_EQ(std::filesystem::exists(moved / "old.patdiag"), !c.own_files_purged);
  }
}

}  // namespace
}  // namespace bootrelay::test
