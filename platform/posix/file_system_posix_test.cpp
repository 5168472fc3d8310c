// POSIX parts of the file system contract that Windows holds differently: the emulated
// delete-on-close, special files, and a directory renamed while it is open (Windows refuses that
// rename instead).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace platform {
namespace {

// The options the kill test opens its file with: nothing shared, a temporary file, removed once
// closed.
constexpr FileOpenOptions kProbe{.share = kShareNone,
                                 .create_attributes = kAttributeTemporary,
                                 .delete_on_close = true,
                                 .no_follow = true};

// Every test gets a fixture object of its own, and so its own temporary folder. The ASSERT in
// SetUp keeps a test body from running with an empty root_, where its relative names would land in
// the working directory.
class PosixFileSystemOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); root_ = folder_.path(); }

  FileSystem& fs_ = SystemFileSystem();
  testing::TempFolder folder_;
  std::filesystem::path root_;
};

TEST_F(PosixFileSystemOpenTest, NoFollowRefusesAFifoWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  Error error;
  // A plain blocking open of a FIFO for reading waits until some process opens it for writing.
  // Nobody does here, so an implementation that waited would hang the test instead of failing it.
  EXPECT_EQ(fs_.OpenFile(root_ / "fifo", FileAccess::kRead, FileDisposition::kOpenExisting,
                         {.share = kShareAll, .no_follow = true}, &error),
            nullptr);
  EXPECT_EQ(error.code, kErrorAccessDenied);
}

TEST_F(PosixFileSystemOpenTest, DeleteOnCloseLeavesNothingWhenTheProcessIsKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Error error;
    auto file = fs_.OpenFile(root_ / "~check.tmp", FileAccess::kWrite, FileDisposition::kCreateNew,
                             kProbe, &error);
    // The child reports through the pipe because a gtest failure recorded in its copy of the
    // memory would never reach the parent.
    const char opened = file != nullptr ? 'y' : 'n';
    (void)!::write(ready[1], &opened, 1);
    for (;;) ::pause();  // holds the file until killed
  }
  ::close(ready[1]);
  char opened = 0;
  // Blocks until the child has tried the open, so the kill cannot come too early. The parent
  // closed its own write end first: if the child dies without writing, read returns 0 instead of
  // waiting forever.
  EXPECT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  // Reaping the child first ensures its descriptors are closed before the folder is listed.
  // SIGKILL lets no destructor or exit handler run, so the cleanup cannot depend on them.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Without this check a failed open would pass too, since it also leaves the folder empty.
  EXPECT_EQ(opened, 'y');
  EXPECT_TRUE(testing::FileNamesIn(root_).empty());
}

TEST_F(PosixFileSystemOpenTest, AnOpenDirectoryKeepsWorkingInsideItselfWhenItsPathIsSwapped) {
  // The purge's situation: a folder others can write, swapped for a link to a folder of victims
  // after it was opened.
  const auto folder_path = root_ / "PatDiagnostic";
  const auto victims = root_ / "victims";
  std::filesystem::create_directories(folder_path / "sub");
  std::filesystem::create_directories(victims);
  // Both folders hold the same names, so an operation that went through the swapped path would
  // find a file in victims and change it.
  for (const auto& dir : {folder_path, victims}) {
    std::ofstream(dir / "a.patdiag") << "a";
    std::ofstream(dir / "b.patdiag") << "b";
  }
  std::filesystem::create_symlink(victims / "b.patdiag", folder_path / "link.patdiag");
  Error error;
  auto folder = fs_.OpenDirectory(folder_path, &error);
  ASSERT_NE(folder, nullptr) << error.text;

  std::filesystem::rename(folder_path, root_ / "moved");
  std::filesystem::create_directory_symlink(victims, folder_path);

  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(folder->List(&entries, &error)) << error.text;
  std::set<std::string> listed;
  for (const DirectoryEntry& entry : entries) {
    listed.insert(entry.path.filename().string());
    EXPECT_EQ(entry.path.parent_path(), folder_path);
    ASSERT_TRUE(entry.info.has_value());
  }
  // A listing of victims would lack the link and "sub".
  EXPECT_EQ(listed, (std::set<std::string>{"a.patdiag", "b.patdiag", "link.patdiag", "sub"}));

  FileInfo info;
  ASSERT_TRUE(folder->GetEntryInfo("link.patdiag", &info, &error));
  EXPECT_EQ(info.attributes, kAttributeReparsePoint);
  EXPECT_EQ(folder->OpenFile("link.patdiag", FileAccess::kAttributes,
                             FileDisposition::kOpenExisting, {.share = kShareAll}, &error),
            nullptr);
  EXPECT_EQ(error.code, kErrorStoppedOnSymlink);
  auto file = folder->OpenFile("a.patdiag", FileAccess::kAttributes, FileDisposition::kOpenExisting,
                               {.share = kShareAll}, &error);
  ASSERT_NE(file, nullptr) << error.text;
  // Makes the file read-only before RemoveFile has to delete it; the last check shows that the
  // namesake in victims kept its attributes.
  ASSERT_TRUE(file->SetAttributes(kAttributeReadOnly, &error));

  ASSERT_TRUE(folder->RemoveFile("a.patdiag", &error)) << error.text;
  ASSERT_TRUE(folder->RemoveFile("link.patdiag", &error)) << error.text;
  EXPECT_FALSE(folder->RemoveFile("sub", &error));
  EXPECT_EQ(error.code, kErrorAccessDenied);
  EXPECT_FALSE(folder->RemoveFile("absent.patdiag", &error));
  EXPECT_EQ(error.code, kErrorFileNotFound);

  // Of the four entries, a.patdiag and the link are gone.
  EXPECT_EQ(testing::FileNamesIn(root_ / "moved"), (std::set<std::string>{"b.patdiag", "sub"}));
  EXPECT_EQ(testing::FileNamesIn(victims), (std::set<std::string>{"a.patdiag", "b.patdiag"}));
  ASSERT_TRUE(fs_.GetFileInfo(victims / "a.patdiag", &info, &error));
  EXPECT_EQ(info.attributes, kAttributeNormal);
}

}  // namespace
}  // namespace platform
