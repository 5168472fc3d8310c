/*
 * Runs the real compression service through the sequence its callers need: ask for the size with
 * an empty output, allocate, compress, then decompress into a buffer of the original size. Along
 * the way it checks that a short buffer still reports the size required. Other tests change the
 * input between the two compress calls and pass arguments the service must refuse.
 */
#include "platform/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace platform {
namespace {

// Builds log-like lines that share most of their text but differ in their numbers: the package
// number for i = 2 is 15838 % 1000 = 838. The repetition is what lets the first test expect less
// than a quarter of the input size.
std::vector<std::uint8_t> SomeText(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "2025-12-16 10:00:" + std::to_string(i % 60) + " INFO upload: sent package " +
            std::to_string(i * 7919 % 1000) + "\n";
  }
  return {text.begin(), text.end()};
}

class CompressionTest : public ::testing::Test {
 protected:
  CompressionService& service_ = SystemCompression();
};

TEST_F(CompressionTest, SizeQueryThenCompressThenDecompressToExactSize) {
  const auto input = SomeText(2000);
  Error error;
  auto compressor = service_.CreateCompressor(kCompressAlgorithmXpressHuff, &error);
  ASSERT_NE(compressor, nullptr) << error.text;

  std::size_t needed = 0;
  EXPECT_FALSE(compressor->Compress(input, {}, &needed, &error));
  EXPECT_EQ(error.code, kErrorInsufficientBuffer);
  ASSERT_GT(needed, 0u);
  ASSERT_LT(needed, input.size() / 4);

  // One byte less than the reported size must fail and report the same size again, which shows
  // that the size is exact and not an upper bound.
  std::vector<std::uint8_t> too_small(needed - 1);
  std::size_t reported = 0;
  EXPECT_FALSE(compressor->Compress(input, too_small, &reported, &error));
  EXPECT_EQ(reported, needed);

  std::vector<std::uint8_t> compressed(needed);
  std::size_t produced = 0;
  ASSERT_TRUE(compressor->Compress(input, compressed, &produced, &error)) << error.text;
  EXPECT_EQ(produced, needed);

  auto decompressor = service_.CreateDecompressor(kCompressAlgorithmXpressHuff, &error);
  ASSERT_NE(decompressor, nullptr) << error.text;
  std::vector<std::uint8_t> output(input.size());
  std::size_t original = 0;
  ASSERT_TRUE(decompressor->Decompress(compressed, output, &original, &error)) << error.text;
  EXPECT_EQ(original, input.size());
  EXPECT_TRUE(output == input);

  // The stream records its original size, so a buffer one byte short fails yet still learns how
  // much to allocate.
  std::vector<std::uint8_t> short_output(input.size() - 1);
  EXPECT_FALSE(decompressor->Decompress(compressed, short_output, &original, &error));
  EXPECT_EQ(error.code, kErrorInsufficientBuffer);
  EXPECT_EQ(original, input.size());
}

TEST_F(CompressionTest, ChangedInputAfterTheSizeQueryIsCompressedAfresh) {
  auto input = SomeText(500);
  Error error;
  auto compressor = service_.CreateCompressor(kCompressAlgorithmXpressHuff, &error);
  ASSERT_NE(compressor, nullptr);
  std::size_t needed = 0;
  (void)compressor->Compress(input, {}, &needed, &error);
  // SomeText contains no 'Z', so this surely changes the input. A compressor that replayed a
  // result kept from the size query would decompress to the old text and fail the last check.
  input[100] = 'Z';
  // The size was measured for the old input and may not fit the new one, hence 64 spare bytes.
  std::vector<std::uint8_t> compressed(needed + 64);
  std::size_t produced = 0;
  ASSERT_TRUE(compressor->Compress(input, compressed, &produced, &error));
  // Drops the unused tail so the decompressor gets just the bytes of the stream.
  compressed.resize(produced);

  auto decompressor = service_.CreateDecompressor(kCompressAlgorithmXpressHuff, &error);
  std::vector<std::uint8_t> output(input.size());
  std::size_t original = 0;
  ASSERT_TRUE(decompressor->Decompress(compressed, output, &original, &error));
  EXPECT_TRUE(output == input);
}

TEST_F(CompressionTest, RefusesWhatTheApiRefuses) {
  Error error;
  // 3 and 5 are the numbers on either side of kCompressAlgorithmXpressHuff.
  EXPECT_EQ(service_.CreateCompressor(3, &error), nullptr);
  EXPECT_EQ(error.code, kErrorUnsupportedCompression);
  EXPECT_EQ(service_.CreateDecompressor(5, &error), nullptr);
  EXPECT_EQ(error.code, kErrorUnsupportedCompression);

  auto compressor = service_.CreateCompressor(kCompressAlgorithmXpressHuff, &error);
  ASSERT_NE(compressor, nullptr);
  std::size_t size = 0;
  std::vector<std::uint8_t> output(64);
  EXPECT_FALSE(compressor->Compress({}, output, &size, &error));
  EXPECT_EQ(error.code, kErrorInvalidParameter);

  auto decompressor = service_.CreateDecompressor(kCompressAlgorithmXpressHuff, &error);
  ASSERT_NE(decompressor, nullptr);
  const std::vector<std::uint8_t> garbage(100, 0x5A);
  EXPECT_FALSE(decompressor->Decompress(garbage, output, &size, &error));
  EXPECT_EQ(error.code, kErrorBadCompressionBuffer);
  // The text is matched only up to the code, as the message after it is the platform's own.
  EXPECT_NE(error.text.find("Decompress failed [605]"), std::string::npos);
}

}  // namespace
}  // namespace platform
