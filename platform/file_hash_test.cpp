#include "platform/file_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/fake_hashes.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_platform.h"

namespace platform {
namespace {

using testing::FailingHashProvider;
using testing::Sha256Of;

// Folds failure into the word "failed", which can't equal a hex digest, so one comparison covers
// both outcomes; the reason stays in `error`.
std::string HexOfFile(const std::filesystem::path& path, std::uint64_t max_size, Error* error,
                      HashProvider& hashes = SystemHashProvider()) {
  Sha256Digest digest{};
  if (!Sha256OfFile(SystemFileSystem(), hashes, path, &digest, error, max_size)) return "failed";
  return DigestToHex(digest, true);
}

// Sizes around the 64 KiB read block, so the last block is empty, one byte or one byte short.
TEST(FileHashTest, FilesHashLikeTheirBytesAtEveryBlockBoundary) {
  testing::TempFolder folder;
  for (const std::size_t size : {0, 1, 65535, 65536, 65537, 3 * 65536, 200003}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes and would make all full blocks alike. Adding i / 300
    // sets them apart: byte 0 is 0 and byte 65536 is 218, so a block that is hashed twice or out
    // of order changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 300);
    testing::WriteFile(folder / "f", bytes);
    Error error;
    EXPECT_EQ(HexOfFile(folder / "f", kAnyFileSize, &error), Sha256Of(bytes)) << error.text;
  }
  // Pins the helper to the known digest of no bytes, since the loop above relies on it for its
  // expected values.
  EXPECT_EQ(Sha256Of(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST(FileHashTest, ASizeLimitAdmitsExactlyThatManyBytes) {
  testing::TempFolder folder;
  testing::WriteFile(folder / "f", "abcd");
  Error error;
  // The limit is inclusive: four bytes pass with 4 and fail with 3.
  EXPECT_EQ(HexOfFile(folder / "f", 4, &error), Sha256Of("abcd"));
  EXPECT_EQ(HexOfFile(folder / "f", 3, &error), "failed");
  EXPECT_EQ(error.code, kErrorFileTooLarge);
}

TEST(FileHashTest, FailuresKeepTheFailedCallAndItsCode) {
  testing::TempFolder folder;
  testing::WriteFile(folder / "f", "abc");

  testing::FaultyFileSystem failing_reads;
  failing_reads.Before([](testing::FileCall& call, Error* error) {
    return call.op != testing::FileOp::kRead ||
           FailCall(error, "ReadFile", kErrorAccessDenied, "Permission denied");
  });

  Sha256Digest digest{};
  Error error;
  EXPECT_FALSE(Sha256OfFile(failing_reads, SystemHashProvider(), folder / "f", &digest, &error));
  EXPECT_EQ(error.code, kErrorAccessDenied);
  EXPECT_EQ(error.text, "ReadFile failed [5] Permission denied");

  EXPECT_EQ(HexOfFile(folder / "missing", kAnyFileSize, &error), "failed");
  EXPECT_EQ(error.code, kErrorFileNotFound);
  EXPECT_TRUE(error.text.starts_with(std::string(testing::kOpenCallName) + " failed [2] "))
      << error.text;

  struct Case {
    FailingHashProvider::FailAt at;
    const char* text;
  };
  const Case cases[] = {
      {FailingHashProvider::FailAt::kNewHash, "BCryptCreateHash failed [1] no provider"},
      {FailingHashProvider::FailAt::kUpdate, "BCryptHashData failed [1] hashing refused"},
      {FailingHashProvider::FailAt::kFinish, "BCryptFinishHash failed [1] finishing refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FailingHashProvider hashes(c.at);
    EXPECT_EQ(HexOfFile(folder / "f", kAnyFileSize, &error, hashes), "failed");
    EXPECT_EQ(error.text, c.text);
    EXPECT_FALSE(Sha256OfBytes(hashes, AsBytes("abc"), &digest, &error));
    EXPECT_EQ(error.text, c.text);
  }
}

}  // namespace
}  // namespace platform
