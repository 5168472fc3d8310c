#include "platform/xpress/buffer_framing.h"

#include <gtest/gtest.h>

#include <string_view>

#include "platform/xpress/test_data.h"
#include "platform/xpress/xpress_huffman.h"

namespace platform::xpress {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

void PutLe(std::vector<std::uint8_t>* out, std::uint64_t v, int bytes) {
  // The lowest byte goes first, so 5 with a width of 4 becomes 05 00 00 00.
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sets the check byte: the low byte of the CRC-32 of header bytes 0-5 and 7-23.
void SetCheck(std::vector<std::uint8_t>* frame) {
  // Byte 6 holds the result and is left out, so SetCheck can run again on a finished header, as
  // HeaderWith does.
  std::vector<std::uint8_t> covered(frame->begin(), frame->begin() + 6);
  covered.insert(covered.end(), frame->begin() + 7, frame->begin() + 24);
  (*frame)[6] = static_cast<std::uint8_t>(Crc32(covered));
}

// A header as a foreign writer would make it.
std::vector<std::uint8_t> Header(std::uint64_t original_size, std::uint64_t block_size) {
  std::vector<std::uint8_t> header = {0x0A, 0x51, 0xE5, 0xC0, 24, 0, 0, 4};
  PutLe(&header, original_size, 8);
  PutLe(&header, block_size, 8);
  SetCheck(&header);
  return header;
}

// A one-byte stored frame whose header byte `offset` is `value`, with a matching check byte.
std::vector<std::uint8_t> HeaderWith(std::size_t offset, std::uint8_t value) {
  auto frame = Header(1, 1);
  frame[offset] = value;
  SetCheck(&frame);
  PutLe(&frame, 1, 4);
  frame.push_back('x');
  return frame;
}

// The output's size on entry is the room offered. On success it becomes the original size; on
// failure it stays as it was.
FrameStatus Decompress(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>* output) {
  std::uint64_t size = 0;
  const FrameStatus status = FrameDecompress(frame, *output, &size);
  if (status == FrameStatus::kOk) output->resize(static_cast<std::size_t>(size));
  return status;
}

// SetCheck relies on Crc32 itself, so this fixed value is what ties the check bytes made here to
// the real CRC-32.
TEST(BufferFramingTest, Crc32MatchesTheZlibCheckValue) {
  EXPECT_EQ(Crc32(Bytes("123456789")), 0xCBF43926u);
}

// The block size is the input's, as in the frames Windows writes for a single block.
TEST(BufferFramingTest, SmallInputIsStoredWithExactHeader) {
  auto expected = Header(5, 5);
  PutLe(&expected, 5, 4);
  for (char c : std::string_view("hello")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(FrameCompress(Bytes("hello")), expected);
}

TEST(BufferFramingTest, RoundTripsCompressedAndStoredBlocks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    bool compressed;
  };
  const Case cases[] = {
      {"log text", test::LogText(300000, 5), true},
      {"random bytes", test::RandomBytes(70000, 6), false},
      {"one byte", {0x7F}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = FrameCompress(c.input);
    // The last byte is widened before its shift: as an int, a value of 128 or more would reach the
    // sign bit and spread into the upper half.
    const std::uint64_t stored = frame[24] | (frame[25] << 8) | (frame[26] << 16) |
                                 (std::uint64_t{frame[27]} << 24);
    EXPECT_EQ(stored == c.input.size(), !c.compressed);
    // 28 is the header's 24 bytes plus one 4-byte stored size, so even the 300,000-byte input must
    // come out as a single block.
    EXPECT_EQ(frame.size(), 28 + stored);
    std::vector<std::uint8_t> output(c.input.size());
    ASSERT_EQ(Decompress(frame, &output), FrameStatus::kOk);
    EXPECT_TRUE(output == c.input);
  }
}

TEST(BufferFramingTest, DecodesForeignMultiBlockFrames) {
  // Block size 100 over 250 bytes: a compressed block, a stored block, a short compressed block.
  const auto text = test::LogText(250, 8);
  auto frame = Header(250, 100);
  for (std::size_t start : {0, 100, 200}) {
    const std::span<const std::uint8_t> part(text.data() + start,
                                             std::min<std::size_t>(100, 250 - start));
    std::vector<std::uint8_t> block;
    if (start == 100) {
      block.assign(part.begin(), part.end());
    } else {
      EncodeXpressHuffman(part, &block);
    }
    PutLe(&frame, block.size(), 4);
    frame.insert(frame.end(), block.begin(), block.end());
  }
  std::vector<std::uint8_t> output(300);
  ASSERT_EQ(Decompress(frame, &output), FrameStatus::kOk);
  EXPECT_TRUE(output == text);

  // One block under a 64 MiB block size, as earlier versions of our writer framed it.
  frame = Header(250, 64 * 1024 * 1024);
  std::vector<std::uint8_t> block;
  EncodeXpressHuffman(text, &block);
  PutLe(&frame, block.size(), 4);
  frame.insert(frame.end(), block.begin(), block.end());
  ASSERT_EQ(Decompress(frame, &output), FrameStatus::kOk);
  EXPECT_TRUE(std::equal(text.begin(), text.end(), output.begin()));
}

TEST(BufferFramingTest, RefusesBrokenFrames) {
  const auto input = test::LogText(5000, 9);
  const auto good = FrameCompress(input);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
  };
  std::vector<Case> cases;
  const auto with = [&](const char* name, auto change) {
    // Each case changes its own copy, so faults never add up.
    auto frame = good;
    change(frame);
    cases.push_back({name, frame});
  };
  with("bad signature", [](auto& f) { f[0] ^= 1; });
  with("bad check byte", [](auto& f) { f[6] ^= 1; });
  with("original size changed under the check", [](auto& f) { f[8] ^= 1; });
  with("stored size beyond the input", [](auto& f) { f[24] = 0xFF; f[25] = 0xFF; });
  with("trailing bytes", [](auto& f) { f.push_back(0); });
  with("cut in the header", [](auto& f) { f.resize(20); });
  with("cut before the block size", [](auto& f) { f.resize(26); });
  with("cut in the block", [](auto& f) { f.resize(f.size() - 40); });
  // The block starts at byte 28 with its 256-byte table of code lengths. All zeros give a Kraft
  // sum of 0 instead of 32,768, which BuildDecodeTable refuses.
  with("corrupt block table", [](auto& f) { std::fill(f.begin() + 28, f.begin() + 28 + 256, 0); });
  // Fields changed before the check byte is computed, so only the field is wrong.
  cases.push_back({"algorithm 3", HeaderWith(7, 3)});
  cases.push_back({"header size 28", HeaderWith(4, 28)});
  cases.push_back({"block size 0", Header(10, 0)});
  cases.push_back({"block size over 64 MiB", Header(10, (64u << 20) + 1)});
  cases.push_back({"original size over 64 MiB", Header((64u << 20) + 1, 1)});
  cases.push_back({"blocks missing", Header(10, 1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 5,100 bytes of room, the frame claiming over 64 MiB must still count as corrupt, not as
    // kOutputTooSmall, so the size limit has to be tested before the room.
    std::vector<std::uint8_t> output(input.size() + 100);
    EXPECT_EQ(Decompress(c.frame, &output), FrameStatus::kCorrupt);
  }
}

TEST(BufferFramingTest, ReportsTheOriginalSizeWhenTheOutputIsTooSmall) {
  const auto input = test::LogText(5000, 10);
  // One byte short, the nearest miss. FrameDecompress is called directly because the Decompress
  // helper drops the size on failure.
  std::vector<std::uint8_t> output(4999);
  std::uint64_t size = 0;
  EXPECT_EQ(FrameDecompress(FrameCompress(input), output, &size), FrameStatus::kOutputTooSmall);
  EXPECT_EQ(size, 5000u);
}

}  // namespace
}  // namespace platform::xpress
