// Collection on POSIX, where a log folder can hold what NTFS cannot: FIFOs, sockets, devices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logferry/collect/collect.h"
#include "platform/testing/temp_folder.h"

namespace logferry {
namespace {

// Opening a FIFO for reading waits for a writer: one in TRL must neither be collected nor opened.
TEST(CollectLogsPosixTest, AFifoIsNeitherCollectedNorOpened) {
  platform::testing::TempFolder program;
  const std::filesystem::path trl = program / "TRL";
  std::filesystem::create_directory(trl);
  platform::testing::WriteFile(trl / "real.log", "r");
  ASSERT_EQ(::mkfifo((trl / "pipe.log").c_str(), 0600), 0);

  const CollectedLogs collected = collect_logs(platform::SystemFileSystem(), program.path());

  ASSERT_EQ(collected.logs.size(), 1u);
  EXPECT_EQ(collected.logs[0].relative_path, u"real.log");
  EXPECT_EQ(collected.oversize_count, 0u);
}

}  // namespace
}  // namespace logferry
