/*
 * Exercises MarkExecutable on a real file in a new temporary folder: the resulting modes, a
 * missing path and a link. The steps share one file, so its mode is set again before each check
 * that depends on it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/file_system.h"

namespace platform {
namespace {

TEST(PosixFileSystemTest, MarkExecutableAddsExecuteWhereReadIsGranted) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tv-exec-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the folder's path can be taken from pattern only
  // afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  const std::filesystem::path file = folder / "program";
  std::ofstream(file) << "#!/bin/sh\n";

  // Each read bit brings its execute bit, two places lower: 0640 has the read bits 0440, shifted
  // to 0110, which makes 0750.
  const std::vector<std::pair<mode_t, mode_t>> cases = {
      {0644, 0755}, {0600, 0700}, {0640, 0750}, {0444, 0555}, {0755, 0755}};
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    ASSERT_EQ(::chmod(file.c_str(), before), 0);
    Error error;
    ASSERT_TRUE(SystemFileSystem().MarkExecutable(file, &error)) << error.text;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, after);
  }
  Error error;
  EXPECT_FALSE(SystemFileSystem().MarkExecutable(folder / "missing", &error));
  EXPECT_EQ(error.code, kErrorFileNotFound);

  // A link is not followed: its target keeps its mode.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  std::filesystem::create_symlink(file, folder / "link");
  EXPECT_FALSE(SystemFileSystem().MarkExecutable(folder / "link", &error));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform
