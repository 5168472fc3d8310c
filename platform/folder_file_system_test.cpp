/*
 * Exercises FolderFileSystem on a real temporary folder that has a sibling outside the held root.
 * It first creates, writes, moves, lists and removes below the root, then tries to reach the
 * sibling by plain paths and through a link. Checks made directly on the disk confirm what the
 * calls left behind.
 */
#include "platform/folder_file_system.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "platform/testing/test_platform.h"

namespace platform {
namespace {

using testing::MakeLink;
using testing::ReadFile;
using testing::WriteFile;

// Everything by path works below the held folder, and nothing reaches out of it: not a path
// outside, and not a link anywhere below it.
TEST(FolderFileSystemTest, WorksBelowTheHeldFolderAndNeverLeavesIt) {
  testing::TempFolder dir;
  const std::filesystem::path root = dir / "root";
  const std::filesystem::path victim = dir / "victim";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(victim);
  WriteFile(victim / "keep", "mine");
  Error error;
  auto held = SystemFileSystem().OpenDirectory(root, &error);
  ASSERT_NE(held, nullptr) << error.text;
  FolderFileSystem files(*held, root);

  ASSERT_TRUE(MakeDirectories(files, root / "sub" / "deeper", &error)) << error.text;
  auto made = files.OpenFile(root / "sub" / "deeper" / "f", FileAccess::kWrite,
                             FileDisposition::kCreateNew, {}, &error);
  ASSERT_NE(made, nullptr) << error.text;
  ASSERT_TRUE(WriteAll(*made, AsBytes("data"), &error));
  // Closes the file before the rename, since Windows can refuse to move a file that is still open.
  made.reset();
  // Source and target lie in different folders, so both must be open at the same time.
  ASSERT_TRUE(files.RenameFile(root / "sub" / "deeper" / "f", root / "g", true, &error))
      << error.text;
  EXPECT_EQ(ReadFile(root / "g"), "data");
  std::vector<DirectoryEntry> entries;
  // The file has moved away, so "deeper" is the one entry left, reported with its full path.
  ASSERT_TRUE(files.ListDirectory(root / "sub", &entries, &error)) << error.text;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, root / "sub" / "deeper");
  EXPECT_TRUE(files.RemoveEmptyDirectory(root / "sub" / "deeper", &error)) << error.text;

  // The second path starts with the root's own text and leaves it through "..", so a plain prefix
  // comparison would let it pass.
  for (const std::filesystem::path& outside : {victim / "keep", root / ".." / "victim" / "keep"}) {
    SCOPED_TRACE(outside.string());
    EXPECT_EQ(files.OpenFile(outside, FileAccess::kRead, FileDisposition::kOpenExisting, {},
                             &error),
              nullptr);
    EXPECT_EQ(error.code, kErrorAccessDenied);
    EXPECT_FALSE(files.RemoveFile(outside, &error));
  }

  // The link comes last because a system that cannot make one skips the rest, after the checks
  // above have run.
  if (!MakeLink(victim, root / "link", /*to_directory=*/true)) {
    GTEST_SKIP() << testing::kNoLinksHere;
  }
  EXPECT_EQ(files.OpenFile(root / "link" / "keep", FileAccess::kRead,
                           FileDisposition::kOpenExisting, {}, &error),
            nullptr);
  EXPECT_EQ(error.code, kErrorStoppedOnSymlink);
  // The calls meet the link in different places: on the way to a file here, as the folder to list,
  // and as the last name to remove.
  EXPECT_FALSE(files.RemoveFile(root / "link" / "keep", &error));
  EXPECT_FALSE(files.ListDirectory(root / "link", &entries, &error));
  EXPECT_FALSE(files.RemoveEmptyDirectory(root / "link", &error));
  EXPECT_EQ(files.OpenFile(root / "link" / "new", FileAccess::kWrite,
                           FileDisposition::kCreateNew, {}, &error),
            nullptr);
  // Read past the tested class, to show that no refused call deleted, changed or created anything
  // behind the link.
  EXPECT_EQ(ReadFile(victim / "keep"), "mine");
  EXPECT_FALSE(std::filesystem::exists(victim / "new"));
}

}  // namespace
}  // namespace platform
