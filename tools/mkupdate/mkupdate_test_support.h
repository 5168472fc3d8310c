// Test support for mkupdate: runs the tool on temporary folders with the real services.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "tools/mkupdate/mkupdate.h"

namespace mkupdate::test {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// The trailing digits are not zero, so a time cut to whole microseconds would end in 560 instead
// of 567 and fail a comparison.
inline constexpr platform::FileTime kTime = 133'600'000'001'234'567;  // 100-ns precision kept

struct Result {
  int exit_code;
  std::string out;
  std::string err;
};

// Calls the tool's entry function in this process and collects both streams in memory. A test can
// pass its own file system to inject failures; hashing is done by the system provider in either
// case.
inline Result RunTool(const std::vector<std::string>& args,
                      platform::FileSystem& files = platform::SystemFileSystem()) {
  Services services{files, platform::SystemHashProvider()};
  std::ostringstream out;
  std::ostringstream err;
  const int exit_code = RunMkupdate(args, services, out, err);
  return {exit_code, out.str(), err.str()};
}

// A path as the tool's command line and messages give it (UTF-8), and back.
inline std::string Text(const fs::path& path) { return platform::PathToDisplayText(path); }
// The text must convert, as neither optional is tested before it is dereferenced.
inline fs::path Native(const std::string& utf8) {
  return *platform::PathFromUtf16(*platform::Utf8ToUtf16(utf8));
}

// The time is set after the content, because writing would move it again. A failed ASSERT leaves
// this helper only; the calling test goes on.
inline void WriteWithTime(const fs::path& path, std::string_view bytes, platform::FileTime time) {
  fs::create_directories(path.parent_path());
  WriteFile(path, bytes);
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(path, time, &error)) << error.text;
}

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void.
inline platform::FileTime TimeOf(const fs::path& path) {
  platform::FileInfo info;
  platform::Error error;
  EXPECT_TRUE(platform::SystemFileSystem().GetFileInfo(path, &info, &error)) << error.text;
  return info.last_write_time;
}

// The members initialise in declaration order, so folder_ must stay ahead of the two paths built
// from it. The fixture creates neither of those; the tests do that as they need.
class MkupdateTest : public ::testing::Test {
 protected:
  platform::testing::TempFolder folder_;
  fs::path release_ = folder_ / "release";
  fs::path out_ = folder_ / "out";
};

}  // namespace mkupdate::test
