// The queue on POSIX, where the upload folder can hold what NTFS cannot: FIFOs and devices.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logferry/testing/test_support.h"
#include "logferry/upload/upload.h"

namespace logferry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kPackage = "20240101090000_11111111-2222-4333-8444-555555555555.tvlog";

class UploadPosixTest : public ::testing::Test, public test::WorkerFixture {
 protected:
  bool SendPending() {
    return send_pending(services.upload, status, program, *UploadFolder(), uploads);
  }
};

// A manifest that is a FIFO or a link to an endless device reads as unreadable, at once; a FIFO
// or link named like a package is no package and holds nothing up.
TEST_F(UploadPosixTest, NoQueueFileCanHangTheRun) {
  const std::string unreadable = "送信待ちファイルの管理情報を読めません。送信を停止しました。";
  const fs::path manifest = uploads / (std::string(kPackage) + ".manifest");
  for (const char* kind : {"FIFO", "link to /dev/zero"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(uploads);
    PutPending(kPackage, "");
    fs::remove(manifest);
    if (std::string_view(kind) == "FIFO") {
      ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", manifest);
    }
    window.texts.clear();
    EXPECT_FALSE(SendPending());
    EXPECT_THAT(Texts(), ElementsAre(unreadable));
    EXPECT_THAT(http.requests, IsEmpty());
  }

  fs::remove_all(uploads);
  fs::create_directories(uploads);
  ASSERT_EQ(::mkfifo((uploads / "20240101090000_fifo.tvlog").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", uploads / "20240101090000_link.tvlog");
  window.texts.clear();
  EXPECT_TRUE(SendPending());
  EXPECT_THAT(http.requests, IsEmpty());
  EXPECT_THAT(window.texts, IsEmpty());
}

}  // namespace
}  // namespace logferry
