#include "bootrelay/log/diagnostic_purge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "bootrelay/log/log_test_support.h"
#include "platform/testing/file_system_wrapper.h"

namespace bootrelay::test {
namespace {

constexpr platform::FileTime kDayTicks = 24ULL * 3600 * 1000 * platform::kFileTimeTicksPerMs;

// Fails chosen calls by file name, as a locked file or a denied folder would.
class FaultyFileSystem final : public platform::testing::FileSystemWrapper {
 public:
  FaultyFileSystem() : FileSystemWrapper(platform::SystemFileSystem()) {}

  bool RemoveFile(const std::filesystem::path& path, platform::Error* error) override {
    if (undeletable.count(path.filename().string()) != 0) {
      return platform::Fail(error, platform::kErrorAccessDenied, "DeleteFileW failed (5)");
    }
    return target().RemoveFile(path, error);
  }
  bool GetFileInfo(const std::filesystem::path& path, platform::FileInfo* info,
                   platform::Error* error) override {
    if (unreadable.count(path.filename().string()) != 0) {
      return platform::Fail(error, platform::kErrorAccessDenied, "GetFileAttributesExW failed (5)");
    }
    return target().GetFileInfo(path, info, error);
  }
  bool ListDirectory(const std::filesystem::path& folder,
                     std::vector<platform::DirectoryEntry>* entries,
                     platform::Error* error) override {
    if (fail_listing) return platform::Fail(error, 1117, "FindFirstFileW failed (1117)");
    return target().ListDirectory(folder, entries, error);
  }

  std::set<std::string> undeletable;
  std::set<std::string> unreadable;
  bool fail_listing = false;
};

class PurgeTest : public ProcessLogTest {
 protected:
  platform::FileSystem& file_system() override { return faulty_; }

  std::filesystem::path folder() const { return directory_ / "PatDiagnostic"; }

  // Creates `path` with a last write `age` before the fake clock's now.
  void MakeFile(const std::filesystem::path& path, platform::FileTime age) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "diagnostic";
    SetAge(path, age);
  }
  void SetAge(const std::filesystem::path& path, platform::FileTime age) {
    platform::Error error;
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
    return std::vector<std::string>(lines.begin() + 6, lines.end() - 3);
  }

  FaultyFileSystem faulty_;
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
      {"OLD.PATDIAG", 31 * kDayTicks, false},
      {"old.patdiag.bak", 31 * kDayTicks, false},
      {"nested/old.patdiag", 31 * kDayTicks, false},
  };
  for (const Case& c : cases) MakeFile(folder() / c.name, c.age);
  MakeFile(folder() / "readonly.patdiag", 40 * kDayTicks);
  std::filesystem::permissions(folder() / "readonly.patdiag", std::filesystem::perms::owner_read);
  std::filesystem::create_directories(folder() / "sub.patdiag");
  SetAge(folder() / "sub.patdiag", 40 * kDayTicks);
  MakeFile(directory_ / "outside.patdiag", 40 * kDayTicks);
  std::filesystem::create_symlink(directory_ / "outside.patdiag", folder() / "link.patdiag");

  EXPECT_TRUE(RunLogSession().empty()) << "a purge without trouble leaves no record";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(folder() / c.name), !c.deleted);
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "readonly.patdiag"));
  EXPECT_TRUE(std::filesystem::is_directory(folder() / "sub.patdiag"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder() / "link.patdiag"));
  EXPECT_TRUE(std::filesystem::exists(directory_ / "outside.patdiag"));
}

TEST_F(PurgeTest, LeavesAnythingButAPlainFolderAloneWithoutARecord) {
  const std::filesystem::path elsewhere = directory_ / "elsewhere";
  MakeFile(elsewhere / "old.patdiag", 40 * kDayTicks);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"no folder", [] {}},
      {"a file named PatDiagnostic", [&] { MakeFile(folder(), 40 * kDayTicks); }},
      {"a link to a folder", [&] { std::filesystem::create_directory_symlink(elsewhere, folder()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder());
    std::filesystem::remove(LogPath("20261215"));
    c.make();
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
  std::set<std::string> reported;
  for (std::size_t i = 0; i < records.size(); i += 2) {
    const std::string data_prefix = "D,1797346770000,4,35,17,2,E,";
    ASSERT_EQ(records[i].rfind(data_prefix, 0), 0u) << records[i];
    EXPECT_EQ(records[i + 1], "R,1797346770000,4,35,17,2,5");
    const std::string sealed = records[i].substr(data_prefix.size());
    EXPECT_EQ(sealed.find("locked"), std::string::npos) << "the name is never readable";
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
  faulty_.unreadable.clear();
  std::filesystem::remove(LogPath("20261215"));

  faulty_.fail_listing = true;
  EXPECT_EQ(RunLogSession(), std::vector<std::string>{"R,1797346770000,4,35,17,3,1117"});
  EXPECT_TRUE(std::filesystem::exists(folder() / "old.patdiag"));
}

}  // namespace
}  // namespace bootrelay::test
