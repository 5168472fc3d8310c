// Contract of the platform's real file system, on the platform the tests are built for.
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"

#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "platform/testing/test_platform.h"

namespace platform {
namespace {

using testing::IsLink;
using testing::kNoLinksHere;
using testing::kPortableAttributes;
using testing::MakeLink;

// Gives each test its own folder under the system's temporary directory and runs the calls against
// the real file system. The tests arrange and check state through std::filesystem and
// std::ofstream where they can, so that a fault in the tested calls is not hidden by using the
// same calls for the check.
class FileSystemContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time out of each other's
    // folders.
    root_ = std::filesystem::temp_directory_path() /
            ("platform-fs-test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown; a leftover
    // folder does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Hides platform::WriteAll inside the tests. It makes one write call and counts a short write as
  // failure, which is enough for the few bytes written here.
  bool WriteAll(File& file, std::string_view text) {
    std::size_t written = 0;
    Error error;
    return file.Write(AsBytes(text), &written, &error) && written == text.size();
  }
  std::string ReadAll(const std::filesystem::path& path) {
    Error error;
    auto file = fs_.OpenFile(path, FileAccess::kRead, FileDisposition::kOpenExisting,
                             {.share = kShareAll}, &error);
    EXPECT_NE(file, nullptr) << error.text;
    if (!file) return {};
    std::string text;
    // Smaller than some of the texts read, so the loop has to join several reads: the 8 bytes of
    // "one\ntwo\n" need at least two calls with data and a last one that reports 0.
    std::uint8_t buffer[7];
    // A failed read ends the loop just as the end of the file does, so it shows up in the caller's
    // comparison as a text that is too short.
    for (std::size_t got = 0; file->Read(buffer, &got, &error) && got > 0;) {
      text.append(reinterpret_cast<const char*>(buffer), got);
    }
    return text;
  }

  // Refers to the process-wide object with static lifetime, so the fixture neither owns nor resets
  // it. Only the folder separates one test from the next.
  FileSystem& fs_ = SystemFileSystem();
  std::filesystem::path root_;
};

TEST_F(FileSystemContractTest, AppendCreatesThenAppendsAndCreateAlwaysTruncates) {
  const auto path = root_ / "log.trl";
  Error error;
  // The first pass finds no file and creates it, the second opens the existing one. Only an open
  // that keeps the old data and writes at its end gives "one\ntwo\n".
  for (std::string_view part : {"one\n", "two\n"}) {
    auto file = fs_.OpenFile(path, FileAccess::kAppend, FileDisposition::kOpenAlways,
                             {.share = kShareRead}, &error);
    ASSERT_NE(file, nullptr) << error.text;
    ASSERT_TRUE(WriteAll(*file, part));
    ASSERT_TRUE(file->Flush(&error)) << error.text;
    // Closed by hand because the destructor would drop the result of a failing close.
    ASSERT_TRUE(file->Close(&error)) << error.text;
  }
  EXPECT_EQ(ReadAll(path), "one\ntwo\n");

  // The file holds 8 bytes at this point. The size of 3 after the write shows that the old content
  // was cut off and not just overwritten at the front.
  auto file = fs_.OpenFile(path, FileAccess::kWrite, FileDisposition::kCreateAlways, {}, &error);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(WriteAll(*file, "new"));
  std::uint64_t size = 0;
  ASSERT_TRUE(file->GetSize(&size, &error));
  EXPECT_EQ(size, 3u);
  // The default options share nothing, so on Windows the handle has to go before ReadAll can open
  // the file.
  file.reset();
  EXPECT_EQ(ReadAll(path), "new");
}

TEST_F(FileSystemContractTest, FailuresCarryWindowsCodes) {
  Error error;
  EXPECT_EQ(fs_.OpenFile(root_ / "absent", FileAccess::kRead, FileDisposition::kOpenExisting,
                         {.share = kShareAll}, &error),
            nullptr);
  EXPECT_EQ(error.code, kErrorFileNotFound);
  // The text carries the numeric code as well: 2 is the Windows value for a file that was not
  // found.
  EXPECT_NE(error.text.find("failed [2]"), std::string::npos) << error.text;

  // The temporary stream is destroyed at the end of the statement, which closes the file, so the
  // opens below meet no handle of the test's own.
  std::ofstream(root_ / "present") << "x";
  EXPECT_EQ(fs_.OpenFile(root_ / "present", FileAccess::kWrite, FileDisposition::kCreateNew, {},
                         &error),
            nullptr);
  EXPECT_EQ(error.code, kErrorFileExists);

  // A taken name has two codes: kErrorFileExists from creating a file, as above, and
  // kErrorAlreadyExists from creating a directory, even when a file holds the name.
  EXPECT_FALSE(fs_.MakeDirectory(root_ / "present", &error));
  EXPECT_EQ(error.code, kErrorAlreadyExists);

  FileInfo info;
  // A file stands where a folder is needed, so the code is "path not found". "File not found" is
  // kept for a missing last element.
  EXPECT_FALSE(fs_.GetFileInfo(root_ / "present" / "below", &info, &error));
  EXPECT_EQ(error.code, kErrorPathNotFound);

  EXPECT_FALSE(fs_.RemoveFile(root_, &error)) << "a directory is not a file";
}

TEST_F(FileSystemContractTest, AttributesTimesAndListingDescribeEntriesThemselves) {
  std::ofstream(root_ / "plain") << "12345";
  std::filesystem::create_directory(root_ / "folder");
  // Making a link can fail on some systems; the result then decides which checks run and how many
  // entries are expected.
  const bool linked = MakeLink(root_ / "folder", root_ / "link", /*to_directory=*/true);
  Error error;
  // Read-only is set before the time on purpose of order: the next call must still be able to
  // change the time of a read-only file.
  ASSERT_TRUE(fs_.SetAttributes(root_ / "plain", kAttributeReadOnly, &error)) << error.text;
  // The 123 milliseconds make the comparison fail for a time that is rounded to whole seconds on
  // its way to the disk or back.
  const FileTime time = UnixMsToFileTime(1'000'000'000'123);
  ASSERT_TRUE(fs_.SetLastWriteTime(root_ / "plain", time, &error)) << error.text;

  FileInfo info;
  ASSERT_TRUE(fs_.GetFileInfo(root_ / "plain", &info, &error));
  EXPECT_EQ(info.attributes & kPortableAttributes, kAttributeReadOnly);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.last_write_time, time);
  ASSERT_TRUE(fs_.GetFileInfo(root_ / "folder", &info, &error));
  EXPECT_EQ(info.attributes & kPortableAttributes, kAttributeDirectory);
  if (linked) {
    ASSERT_TRUE(fs_.GetFileInfo(root_ / "link", &info, &error));
    // Both bits are expected: the entry is a link, and what it points at is a directory. A call
    // that followed the link would report the directory bit alone.
    EXPECT_EQ(info.attributes & kPortableAttributes, kAttributeDirectory | kAttributeReparsePoint);
  }

  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(fs_.ListDirectory(root_, &entries, &error));
  // "plain" and "folder", plus "link" where it could be made; "." and ".." would raise the count.
  ASSERT_EQ(entries.size(), linked ? 3u : 2u);
  for (const DirectoryEntry& entry : entries) {
    ASSERT_TRUE(entry.info.has_value());
    if (entry.path.filename() == "plain") {
      EXPECT_EQ(entry.info->last_write_time, time);
    }
  }
  // kAttributeNormal stands for no special attribute, so setting it clears read-only, and the
  // masked value read back is 0.
  ASSERT_TRUE(fs_.SetAttributes(root_ / "plain", kAttributeNormal, &error));
  ASSERT_TRUE(fs_.GetFileInfo(root_ / "plain", &info, &error));
  EXPECT_EQ(info.attributes & kPortableAttributes, 0u);
}

TEST_F(FileSystemContractTest, MoveReplacesOnlyWhenAsked) {
  std::ofstream(root_ / "new") << "new";
  std::ofstream(root_ / "old") << "old";
  Error error;
  // The refused rename must leave the target as it was, which the read below checks before the
  // same rename is repeated with replacement allowed.
  EXPECT_FALSE(fs_.RenameFile(root_ / "new", root_ / "old", false, &error));
  EXPECT_EQ(error.code, kErrorAlreadyExists);
  EXPECT_EQ(ReadAll(root_ / "old"), "old");
  ASSERT_TRUE(fs_.RenameFile(root_ / "new", root_ / "old", true, &error)) << error.text;
  EXPECT_EQ(ReadAll(root_ / "old"), "new");
  EXPECT_FALSE(std::filesystem::exists(root_ / "new"));
  // Without replacement a rename still succeeds when the target name is free.
  ASSERT_TRUE(fs_.RenameFile(root_ / "old", root_ / "moved", false, &error)) << error.text;
  EXPECT_EQ(ReadAll(root_ / "moved"), "new");
}

// Paths longer than Windows' classic limit of 260 characters work in every call.
TEST_F(FileSystemContractTest, PathsLongerThanTheClassicLimitWork) {
  std::filesystem::path folder = root_;
  Error error;
  for (int i = 0; i < 6; ++i) {
    // Each level adds 60 characters and a separator, so six levels add 6 * 61 = 366 to the length
    // of the root. That is above the 360 asserted below, wherever the temporary directory lies.
    folder /= std::string(60, static_cast<char>('a' + i));
    ASSERT_TRUE(fs_.MakeDirectory(folder, &error)) << error.text;
  }
  ASSERT_GT(folder.native().size(), 360u);
  const auto file_path = folder / "file.txt";
  auto file = fs_.OpenFile(file_path, FileAccess::kWrite, FileDisposition::kCreateNew,
                           {.sequential_scan = true}, &error);
  ASSERT_NE(file, nullptr) << error.text;
  ASSERT_TRUE(WriteAll(*file, "long"));
  file.reset();
  EXPECT_EQ(ReadAll(file_path), "long");

  const FileTime time = UnixMsToFileTime(1'500'000'000'000);
  // The time is set while the file is still writable, and the attribute call after it must leave
  // that time alone.
  ASSERT_TRUE(fs_.SetLastWriteTime(file_path, time, &error)) << error.text;
  ASSERT_TRUE(fs_.SetAttributes(file_path, kAttributeReadOnly, &error)) << error.text;
  FileInfo info;
  ASSERT_TRUE(fs_.GetFileInfo(file_path, &info, &error)) << error.text;
  EXPECT_EQ(info.last_write_time, time);
  EXPECT_EQ(info.attributes & kPortableAttributes, kAttributeReadOnly);
  // Cleared before the rename and removal below, because Windows can refuse to delete a read-only
  // file.
  ASSERT_TRUE(fs_.SetAttributes(file_path, kAttributeNormal, &error)) << error.text;

  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(fs_.ListDirectory(folder, &entries, &error)) << error.text;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, file_path);
  auto opened = fs_.OpenDirectory(folder, &error);
  ASSERT_NE(opened, nullptr) << error.text;
  // The vector still holds the entry from ListDirectory. A size of 1 afterwards means that List
  // replaces the content; appending would give 2.
  ASSERT_TRUE(opened->List(&entries, &error)) << error.text;
  ASSERT_EQ(entries.size(), 1u);
  // On Windows an open Directory keeps its folder from being removed, so it is released before
  // RemoveEmptyDirectory.
  opened.reset();

  ASSERT_TRUE(fs_.RenameFile(file_path, folder / "moved.txt", false, &error)) << error.text;
  ASSERT_TRUE(fs_.RemoveFile(folder / "moved.txt", &error)) << error.text;
  // Works only because the one file inside was removed just before. The five folders above stay
  // for TearDown.
  ASSERT_TRUE(fs_.RemoveEmptyDirectory(folder, &error)) << error.text;
  EXPECT_FALSE(fs_.GetFileInfo(folder, &info, &error));
}

TEST_F(FileSystemContractTest, MakeDirectoriesCreatesMissingParentsAndAcceptsExistingOnes) {
  Error error;
  // None of the three levels exists, so the helper recurses up to the root folder, which does, and
  // creates "a", "b" and "c" on the way back.
  ASSERT_TRUE(MakeDirectories(fs_, root_ / "a" / "b" / "c", &error)) << error.text;
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_TRUE(MakeDirectories(fs_, root_ / "a" / "b", &error)) << "an existing folder";
  // A link to a directory counts as an existing parent, so "d" has to appear inside the link's
  // target.
  if (MakeLink(root_ / "a", root_ / "link", /*to_directory=*/true)) {
    EXPECT_TRUE(MakeDirectories(fs_, root_ / "link" / "d", &error)) << error.text;
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "a" / "d"));
  }

  std::ofstream(root_ / "file") << "x";
  // The recursion reaches "file" as the parent of "sub", cannot create it and finds no directory
  // there, so it stops before "sub" is tried. Only failure with some error code is required here.
  EXPECT_FALSE(MakeDirectories(fs_, root_ / "file" / "sub", &error));
  EXPECT_NE(error.code, kErrorSuccess);
  // Here the name itself is taken by a file. The second probe says it is no directory, so
  // kErrorAlreadyExists is handed to the caller instead of counting as success.
  EXPECT_FALSE(MakeDirectories(fs_, root_ / "file", &error));
  EXPECT_EQ(error.code, kErrorAlreadyExists);
}

TEST_F(FileSystemContractTest, FullPathIsAbsoluteAndNormalised) {
  std::filesystem::path full;
  Error error;
  // The "." goes away and "b/.." cancels out, leaving "a/c". None of these folders exists, so the
  // result has to come from the text of the path alone.
  ASSERT_TRUE(fs_.GetFullPath(root_ / "a" / "." / "b" / ".." / "c", &full, &error));
  // The expected path is normalised too, since the system's temporary directory may itself be
  // spelled in a form that is not normal.
  EXPECT_EQ(full, (root_ / "a" / "c").lexically_normal());
  ASSERT_TRUE(fs_.GetFullPath("relative", &full, &error));
  EXPECT_TRUE(full.is_absolute());
}

// The probe options: a new file that nobody shares and that goes away with its handle.
constexpr FileOpenOptions kProbe{.share = kShareNone,
                                 .create_attributes = kAttributeTemporary,
                                 .delete_on_close = true,
                                 .no_follow = true};

TEST_F(FileSystemContractTest, DeleteOnCloseLeavesNothingAndNewStillMeansNew) {
  const auto probe = root_ / "~check.tmp";
  Error error;
  // The name must be absent for kCreateNew, and the handle takes the file away with it. Whether
  // the name is visible in between differs by platform, so the test looks only after the close.
  auto file = fs_.OpenFile(probe, FileAccess::kWrite, FileDisposition::kCreateNew, kProbe, &error);
  ASSERT_NE(file, nullptr) << error.text;
  EXPECT_TRUE(WriteAll(*file, "probe"));
  ASSERT_TRUE(file->Close(&error)) << error.text;
  file.reset();
  EXPECT_TRUE(testing::FileNamesIn(root_).empty());

  // An existing file of that name, or a link there, makes a new one impossible; neither changes.
  std::ofstream(root_ / "victim") << "victim";
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: this system cannot make it
  };
  // Each entry occupies the probe's name in another way. The dangling link matters because a call
  // that followed it would find no file and could create one at the link's target.
  const Case cases[] = {
      {"a leftover file", [&] { std::ofstream(probe) << "left"; return true; }},
      {"a link to a file", [&] { return MakeLink(root_ / "victim", probe); }},
      {"a dangling link", [&] { return MakeLink(root_ / "absent", probe); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the name that the case before left behind. For a link this removes the link and not
    // the file it points at.
    std::filesystem::remove(probe);
    if (!c.make()) continue;  // kNoLinksHere
    EXPECT_EQ(fs_.OpenFile(probe, FileAccess::kWrite, FileDisposition::kCreateNew, kProbe, &error),
              nullptr);
    // A link gives kErrorFileExists here in spite of `no_follow`: for kCreateNew the name is
    // taken, whatever holds it.
    EXPECT_EQ(error.code, kErrorFileExists);
    // Checked after every case, though only one link points here, to show that the refused open
    // neither wrote to the file nor deleted it on close.
    EXPECT_EQ(ReadAll(root_ / "victim"), "victim");
    EXPECT_FALSE(std::filesystem::exists(root_ / "absent"));
  }
  // The last case may have left its dangling link, which would otherwise turn up in the final
  // listing.
  std::filesystem::remove(probe);

  // An existing file opened with delete-on-close goes too.
  std::ofstream(root_ / "old") << "old";
  file = fs_.OpenFile(root_ / "old", FileAccess::kRead, FileDisposition::kOpenExisting,
                      {.share = kShareAll, .delete_on_close = true}, &error);
  ASSERT_NE(file, nullptr) << error.text;
  // No explicit close this time: destroying the handle has to delete the file as well.
  file.reset();
  EXPECT_EQ(testing::FileNamesIn(root_), std::set<std::string>{"victim"});
}

TEST_F(FileSystemContractTest, NoFollowRefusesALinkWhateverTheOpen) {
  const auto victim = root_ / "victim";
  const auto link = root_ / "link";
  std::ofstream(victim) << "victim";
  // One link has a target and the other has none. The test needs both, so it is skipped when
  // either cannot be made.
  if (!MakeLink(victim, link) || !MakeLink(root_ / "absent", root_ / "dangling")) {
    GTEST_SKIP() << kNoLinksHere;
  }
  struct Case {
    const char* name;
    const char* path;
    FileAccess access;
    FileDisposition disposition;
    std::uint32_t code;
  };
  // The code depends on the disposition: opens that accept an existing file stop at the link,
  // while kCreateNew fails earlier because the name is taken. "truncate" is the case that would
  // destroy data if the target were emptied before the link was noticed.
  const Case cases[] = {
      {"read", "link", FileAccess::kRead, FileDisposition::kOpenExisting, kErrorStoppedOnSymlink},
      {"append", "link", FileAccess::kAppend, FileDisposition::kOpenAlways, kErrorStoppedOnSymlink},
      {"truncate", "link", FileAccess::kWrite, FileDisposition::kCreateAlways,
       kErrorStoppedOnSymlink},
      {"attributes", "link", FileAccess::kAttributes, FileDisposition::kOpenExisting,
       kErrorStoppedOnSymlink},
      {"create new", "link", FileAccess::kWrite, FileDisposition::kCreateNew, kErrorFileExists},
      {"create through a dangling link", "dangling", FileAccess::kAppend,
       FileDisposition::kOpenAlways, kErrorStoppedOnSymlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_EQ(fs_.OpenFile(root_ / c.path, c.access, c.disposition,
                           {.share = kShareAll, .no_follow = true}, &error),
              nullptr);
    EXPECT_EQ(error.code, c.code) << error.text;
  }
  // Read once after all cases, so a single open that wrote through or truncated would show here.
  // The check below does the same for a file created through the dangling link.
  EXPECT_EQ(ReadAll(victim), "victim");
  EXPECT_FALSE(std::filesystem::exists(root_ / "absent"));

  // Without the option the link is followed, as a plain open does.
  Error error;
  // The temporary handle is closed at the end of the statement, so it does not stay open during
  // the calls that follow.
  EXPECT_NE(fs_.OpenFile(link, FileAccess::kRead, FileDisposition::kOpenExisting,
                         {.share = kShareAll}, &error),
            nullptr);
  // Attributes by path are not set through a link either.
  EXPECT_FALSE(fs_.SetAttributes(link, kAttributeReadOnly, &error));
  EXPECT_EQ(error.code, kErrorStoppedOnSymlink);
  FileInfo info;
  ASSERT_TRUE(fs_.GetFileInfo(victim, &info, &error));
  EXPECT_EQ(info.attributes & kPortableAttributes, 0u);
}

TEST_F(FileSystemContractTest, AttributesChangeThroughTheHandleOfAFileOrDirectory) {
  std::ofstream(root_ / "plain") << "12345";
  std::filesystem::create_directory(root_ / "folder");
  for (const char* name : {"plain", "folder"}) {
    SCOPED_TRACE(name);
    // Wine keeps no read-only attribute on directories (it takes and drops it).
    if (testing::RunningUnderWine() && std::string_view(name) == "folder") continue;
    Error error;
    // kShareAll includes delete sharing, which Windows needs for the rename below while this
    // handle is open.
    auto file = fs_.OpenFile(root_ / name, FileAccess::kAttributes, FileDisposition::kOpenExisting,
                             {.share = kShareAll, .no_follow = true}, &error);
    ASSERT_NE(file, nullptr) << error.text;
    FileInfo before;
    ASSERT_TRUE(file->GetInfo(&before, &error)) << error.text;
    // The normal bit is valid only on its own in Windows, so it is taken out before read-only is
    // added.
    const std::uint32_t read_only = (before.attributes & ~kAttributeNormal) | kAttributeReadOnly;
    // Renamed while open: the handle still names the same file.
    std::filesystem::rename(root_ / name, root_ / "moved");
    ASSERT_TRUE(file->SetAttributes(read_only, &error)) << error.text;
    FileInfo after;
    ASSERT_TRUE(file->GetInfo(&after, &error));
    EXPECT_EQ(after.attributes & kPortableAttributes, read_only & kPortableAttributes);
    // The handle's answer alone could come from another file, so the same bits are read through
    // the new path too.
    ASSERT_TRUE(fs_.GetFileInfo(root_ / "moved", &after, &error));
    EXPECT_EQ(after.attributes & kPortableAttributes, read_only & kPortableAttributes);
    // Puts the original attributes back through the same handle, which must work although the file
    // is read-only by now.
    ASSERT_TRUE(file->SetAttributes(before.attributes, &error));
    ASSERT_TRUE(fs_.GetFileInfo(root_ / "moved", &after, &error));
    EXPECT_EQ(after.attributes & kPortableAttributes, before.attributes & kPortableAttributes);
    // Gives the name back, so that "moved" is free for the next pass and "folder" exists for the
    // check after the loop.
    std::filesystem::rename(root_ / "moved", root_ / name);
  }
  Error error;
  // A plain POSIX open for reading succeeds on a directory, so the implementation has to refuse it
  // to match Windows.
  EXPECT_EQ(fs_.OpenFile(root_ / "folder", FileAccess::kRead, FileDisposition::kOpenExisting,
                         {.share = kShareAll}, &error),
            nullptr)
      << "only attribute access opens a directory";
}

TEST_F(FileSystemContractTest, OpenDirectoryRefusesWhatIsNotTheDirectoryItself) {
  std::filesystem::create_directory(root_ / "folder");
  const bool linked = MakeLink(root_ / "folder", root_ / "link", /*to_directory=*/true);
  std::ofstream(root_ / "file") << "x";
  struct Case {
    const char* path;
    std::uint32_t code;
  };
  // The link is refused although it leads to a real directory. The last two differ in what is
  // missing: "absent" lacks only the last element, while "file/below" has a file where a folder
  // should be.
  const Case cases[] = {
      {"link", kErrorStoppedOnSymlink},
      {"file", kErrorDirectory},
      {"absent", kErrorFileNotFound},
      {"file/below", kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!linked && std::string_view(c.path) == "link") continue;  // kNoLinksHere
    Error error;
    EXPECT_EQ(fs_.OpenDirectory(root_ / c.path, &error), nullptr);
    EXPECT_EQ(error.code, c.code) << error.text;
  }
  Error error;
  auto folder = fs_.OpenDirectory(root_ / "folder", &error);
  ASSERT_NE(folder, nullptr) << error.text;
  FileInfo info;
  ASSERT_TRUE(folder->GetInfo(&info, &error));
  EXPECT_EQ(info.attributes & kPortableAttributes, kAttributeDirectory);
  // Names that are not a single element and could lead out of the open directory. Joining "/abs"
  // to a path, for example, drops the path in front of it on POSIX.
  for (const char* name : {"", ".", "..", "a/b", "/abs"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(folder->RemoveFile(name, &error));
    EXPECT_EQ(error.code, kErrorInvalidName);
    // For these two calls only the refusal is checked, not its code.
    EXPECT_FALSE(folder->GetEntryInfo(name, &info, &error));
    EXPECT_EQ(folder->OpenFile(name, FileAccess::kRead, FileDisposition::kOpenExisting, {}, &error),
              nullptr);
  }
}

// Sub-folders made, opened, moved between and removed by name, never through a link.
TEST_F(FileSystemContractTest, ADirectoryWorksWithItsSubFoldersByName) {
  std::filesystem::create_directory(root_ / "victim");
  std::ofstream(root_ / "victim" / "keep") << "mine";
  const bool linked = MakeLink(root_ / "victim", root_ / "link", /*to_directory=*/true);
  std::ofstream(root_ / "file") << "old";
  Error error;
  auto top = fs_.OpenDirectory(root_, &error);
  ASSERT_NE(top, nullptr) << error.text;

  ASSERT_TRUE(top->MakeDirectory("sub", &error)) << error.text;
  EXPECT_FALSE(top->MakeDirectory("sub", &error));
  EXPECT_EQ(error.code, kErrorAlreadyExists);
  auto sub = top->OpenDirectory("sub", &error);
  ASSERT_NE(sub, nullptr) << error.text;
  auto made = sub->OpenFile("new", FileAccess::kWrite, FileDisposition::kCreateNew, {}, &error);
  ASSERT_NE(made, nullptr) << error.text;
  ASSERT_TRUE(WriteAll(*made, "new"));
  FileInfo opened;
  ASSERT_TRUE(made->GetInfo(&opened, &error)) << error.text;
  made.reset();

  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(sub->List(&entries, &error)) << error.text;
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].info.has_value());
  EXPECT_TRUE(opened.id.known());
  // A listing's id, where it gives one (POSIX), is the handle's; the entry's own always is.
  if (entries[0].info->id.known()) {
    EXPECT_EQ(entries[0].info->id, opened.id);
  }
  FileInfo own;
  ASSERT_TRUE(sub->GetEntryInfo("new", &own, &error)) << error.text;
  EXPECT_EQ(own.id, opened.id);

  sub.reset();  // Windows removes no folder that is held open (a sharing violation)
  EXPECT_FALSE(top->RemoveEmptyDirectory("sub", &error));
  EXPECT_EQ(error.code, kErrorDirNotEmpty);
  sub = top->OpenDirectory("sub", &error);
  ASSERT_NE(sub, nullptr) << error.text;
  ASSERT_TRUE(sub->RenameFile("new", *top, "file", &error)) << error.text;
  EXPECT_EQ(ReadAll(root_ / "file"), "new");
  EXPECT_FALSE(std::filesystem::exists(root_ / "sub" / "new"));
  sub.reset();
  EXPECT_TRUE(top->RemoveEmptyDirectory("sub", &error)) << error.text;
  EXPECT_FALSE(std::filesystem::exists(root_ / "sub"));

  EXPECT_EQ(top->OpenDirectory("file", &error), nullptr);
  EXPECT_EQ(error.code, kErrorDirectory);
  EXPECT_FALSE(top->RemoveEmptyDirectory("file", &error));
  if (!linked) GTEST_SKIP() << kNoLinksHere;
  EXPECT_EQ(top->OpenDirectory("link", &error), nullptr);
  EXPECT_EQ(error.code, kErrorStoppedOnSymlink);
  EXPECT_FALSE(top->RemoveEmptyDirectory("link", &error));
  EXPECT_EQ(ReadAll(root_ / "victim" / "keep"), "mine");
}

// A held folder keeps being the folder it was opened as when it is moved away and another takes
// its path: every name resolves inside the held one, and the newcomer is never touched.
TEST_F(FileSystemContractTest, AHeldFolderMovedAwayIsStillTheOneWorkedIn) {
  const std::filesystem::path held = root_ / "held";
  const std::filesystem::path away = root_ / "away";
  std::filesystem::create_directory(held);
  std::ofstream(held / "a") << "held";
  std::ofstream(held / "b") << "held";
  Error error;
  auto folder = fs_.OpenDirectory(held, &error);
  ASSERT_NE(folder, nullptr) << error.text;
  if (!testing::MoveAroundShareModes(held, away)) {
    GTEST_SKIP() << "a held folder cannot be moved here (Windows refuses: it is held)";
  }
  std::filesystem::create_directory(held);
  for (const char* name : {"a", "b", "c", "d"}) std::ofstream(held / name) << "newcomer";

  EXPECT_EQ(ReadAll(held / "a"), "newcomer");
  auto a = folder->OpenFile("a", FileAccess::kRead, FileDisposition::kOpenExisting, {}, &error);
  ASSERT_NE(a, nullptr) << error.text;
  std::uint64_t size = 0;
  ASSERT_TRUE(a->GetSize(&size, &error)) << error.text;
  EXPECT_EQ(size, 4u);
  a.reset();
  FileInfo info;
  ASSERT_TRUE(folder->GetEntryInfo("b", &info, &error)) << error.text;
  EXPECT_EQ(info.size, 4u);
  auto c = folder->OpenFile("c", FileAccess::kWrite, FileDisposition::kCreateNew, {}, &error);
  ASSERT_NE(c, nullptr) << error.text;
  ASSERT_TRUE(WriteAll(*c, "made"));
  c.reset();
  ASSERT_TRUE(folder->MakeDirectory("sub", &error)) << error.text;
  // Wine's server renames and deletes by the name it recorded at the open, and reopens a folder
  // opened inside by it, so those run where the system keeps to the handle.
  std::set<std::filesystem::path> expected = {"a", "b", "c", "sub"};
  if (!testing::RunningUnderWine()) {
    ASSERT_TRUE(folder->RenameFile("c", *folder, "d", &error)) << error.text;
    ASSERT_TRUE(folder->RemoveFile("a", &error)) << error.text;
    ASSERT_TRUE(folder->RemoveUnchangedFile("b", info.size, info.last_write_time, &error))
        << error.text;
    auto sub = folder->OpenDirectory("sub", &error);
    ASSERT_NE(sub, nullptr) << error.text;
    ASSERT_TRUE(folder->RenameFile("d", *sub, "d", &error)) << error.text;
    expected = {"sub"};
  }
  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(folder->List(&entries, &error)) << error.text;
  std::set<std::filesystem::path> names;
  for (const DirectoryEntry& entry : entries) names.insert(entry.path.filename());
  EXPECT_EQ(names, expected);
  folder.reset();

  EXPECT_EQ(ReadAll(away / (testing::RunningUnderWine() ? "c" : "sub/d")), "made");
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(ReadAll(held / name), "newcomer") << name;
  EXPECT_FALSE(std::filesystem::exists(held / "sub"));
}

// A file is removed only while it is the file examined and nobody else has it open.
TEST_F(FileSystemContractTest, RemoveUnchangedFileKeepsAChangedOrOpenFile) {
  std::ofstream(root_ / "log") << "12345";
  std::ofstream(root_ / "victim") << "mine";
  const bool linked = MakeLink(root_ / "victim", root_ / "link");
  Error error;
  FileInfo info;
  // The size of 5 and this time are what the later calls compare with, so nothing may write to
  // "log" before the removal.
  ASSERT_TRUE(fs_.GetFileInfo(root_ / "log", &info, &error)) << error.text;
  auto top = fs_.OpenDirectory(root_, &error);
  ASSERT_NE(top, nullptr) << error.text;

  // One wrong value at a time: first the size, 4 instead of 5, with the right time, then the right
  // size with a time one unit later. Each must be enough to keep the file.
  EXPECT_FALSE(top->RemoveUnchangedFile("log", 4, info.last_write_time, &error));
  EXPECT_EQ(error.code, kErrorFileChanged) << error.text;
  EXPECT_FALSE(top->RemoveUnchangedFile("log", 5, info.last_write_time + 1, &error));
  EXPECT_EQ(error.code, kErrorFileChanged) << error.text;
  {
    // Opened for appending, but nothing is written, so size and time stay as examined. That leaves
    // the open handle as the only reason for the refusal below.
    auto writer = fs_.OpenFile(root_ / "log", FileAccess::kAppend, FileDisposition::kOpenExisting,
                               {.share = kShareRead}, &error);
    ASSERT_NE(writer, nullptr) << error.text;
    EXPECT_FALSE(top->RemoveUnchangedFile("log", 5, info.last_write_time, &error));
    EXPECT_EQ(error.code, kErrorSharingViolation) << error.text;
  }
  EXPECT_TRUE(std::filesystem::exists(root_ / "log"));
  // Read-only does not keep a delivered log: it would be sent again on every start.
  ASSERT_TRUE(fs_.SetAttributes(root_ / "log", kAttributeReadOnly, &error)) << error.text;
  // The writer was closed at the end of its block, and the attribute change altered neither size
  // nor last-write time, so the removal goes ahead.
  EXPECT_TRUE(top->RemoveUnchangedFile("log", 5, info.last_write_time, &error)) << error.text;
  EXPECT_FALSE(std::filesystem::exists(root_ / "log"));

  if (!linked) GTEST_SKIP() << kNoLinksHere;
  ASSERT_TRUE(fs_.GetFileInfo(root_ / "victim", &info, &error));
  // Size 4 and the time are those of the link's target, so a call that followed the link would
  // find a match. The refusal can only come from the link itself.
  EXPECT_FALSE(top->RemoveUnchangedFile("link", 4, info.last_write_time, &error));
  EXPECT_EQ(error.code, kErrorStoppedOnSymlink) << error.text;
  EXPECT_EQ(ReadAll(root_ / "victim"), "mine");
}

}  // namespace
}  // namespace platform
