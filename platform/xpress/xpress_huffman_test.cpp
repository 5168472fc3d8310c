#include "platform/xpress/xpress_huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "platform/xpress/test_data.h"
#include "platform/xpress/xpress_format.h"

namespace platform::xpress {
namespace {

using test::LogText;
using test::RandomBytes;

std::vector<std::uint8_t> Encode(const std::vector<std::uint8_t>& input,
                                 XpressLevel level = XpressLevel::kDefault) {
  std::vector<std::uint8_t> stream;
  EncodeXpressHuffman(input, &stream, level);
  return stream;
}

struct NamedLevel {
  const char* name;
  XpressLevel level;
};
constexpr NamedLevel kLevels[] = {{"default level", XpressLevel::kDefault},
                                  {"fast level", XpressLevel::kFast}};

// Decodes into a buffer of `size` bytes; nullopt when the decoder refuses. The read-ahead fast
// path must agree with the checked path on every stream.
std::optional<std::vector<std::uint8_t>> Decode(std::span<const std::uint8_t> stream,
                                                std::size_t size) {
  std::vector<std::uint8_t> output(size);
  std::vector<std::uint8_t> checked(size);
  const bool ok = DecodeXpressHuffman(stream, output);
  EXPECT_EQ(ok, internal::DecodeXpressHuffmanChecked(stream, checked));
  if (!ok) return std::nullopt;
  EXPECT_TRUE(checked == output);
  return output;
}

TEST(XpressHuffmanTest, WindowsStreamsDecodeToTheirOriginals) {
  const auto folder = test::VectorFolder();
  ASSERT_TRUE(test::VectorsPresent(folder));
  const auto vectors = test::LoadVectors(folder);
  ASSERT_GE(vectors.size(), 60u);
  for (const auto& vector : vectors) {
    SCOPED_TRACE(vector.name);
    const auto decoded = Decode(vector.compressed, vector.original.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == vector.original);
  }
}

TEST(XpressHuffmanTest, OurStreamsRoundTripAndAreNoLargerThanWindowsStreams) {
  const auto folder = test::VectorFolder();
  ASSERT_TRUE(test::VectorsPresent(folder));
  const auto vectors = test::LoadVectors(folder);
  for (const auto& [level_name, level] : kLevels) {
    SCOPED_TRACE(level_name);
    std::size_t ours = 0;
    std::size_t windows = 0;
    for (const auto& vector : vectors) {
      SCOPED_TRACE(vector.name);
      const auto stream = Encode(vector.original, level);
      const auto decoded = Decode(stream, vector.original.size());
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(*decoded == vector.original);
      ours += stream.size();
      windows += vector.compressed.size();
    }
    std::printf("%s, compressed total: ours %zu bytes, Windows %zu bytes\n", level_name, ours,
                windows);
    EXPECT_LE(ours, windows);
  }
}

// Runs the length escapes hit: a repeat of `length` bytes after a 4-byte seed.
std::vector<std::uint8_t> RunOf(std::size_t length) {
  std::vector<std::uint8_t> data(4 + length + 1, 'q');
  const std::uint8_t seed[] = {'w', 'x', 'y', 'z'};
  std::copy(std::begin(seed), std::end(seed), data.begin());
  data.back() = '!';
  return data;
}

TEST(XpressHuffmanTest, RoundTripsEdgeShapes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"two distinct bytes", {0x00, 0xFF}},
      {"run needing the byte escape", RunOf(18 + 254 + 1)},
      {"run needing the 16-bit escape", RunOf(18 + 255 + 1)},
      {"longest 16-bit escape", RunOf(65538 + 1)},
      {"run needing the 32-bit escape", RunOf(65539 + 1)},
      {"zeros across many tables", std::vector<std::uint8_t>(5 * 65536 + 3, 0)},
      {"random bytes", RandomBytes(3 * 65536 + 17, 7)},
      {"log text", LogText(700000, 1)},
      {"log text exactly two tables", LogText(2 * 65536, 2)},
  };
  for (const auto& [level_name, level] : kLevels) {
    SCOPED_TRACE(level_name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto stream = Encode(c.input, level);
      const auto decoded = Decode(stream, c.input.size());
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(*decoded == c.input);
    }
  }
}

TEST(XpressHuffmanTest, CompressesLogTextAndRepetition) {
  const auto text = LogText(1 << 20, 3);
  const std::vector<std::uint8_t> run(1 << 20, 'a');
  for (const auto& [level_name, level] : kLevels) {
    SCOPED_TRACE(level_name);
    // One long match: a table and a few words, not one code per byte.
    EXPECT_LT(Encode(run, level).size(), 16u * 1024);
  }
  // The default level searches harder: under a fifth of the log text, the fast one a quarter.
  const std::size_t default_size = Encode(text).size();
  EXPECT_LT(default_size, text.size() / 5);
  EXPECT_LT(Encode(text, XpressLevel::kFast).size(), text.size() / 4);
  EXPECT_LE(default_size, Encode(text, XpressLevel::kFast).size());
}

// A hand-made stream: 'a' has code 0 and the match symbol 256 (length 3, distance 1) code 1.
std::vector<std::uint8_t> TwoSymbolStream(std::uint16_t first_word) {
  std::vector<std::uint8_t> stream(kTableBytes, 0);
  stream['a' / 2] = 0x01 << 4;  // 'a' is odd: high nibble
  stream[256 / 2] = 0x01;       // symbol 256: low nibble
  stream.push_back(static_cast<std::uint8_t>(first_word));
  stream.push_back(static_cast<std::uint8_t>(first_word >> 8));
  stream.push_back(0);
  stream.push_back(0);
  return stream;
}

TEST(XpressHuffmanTest, HandMadeStreamDecodesAndItsLiesAreRefused) {
  // Bits 0 1 1: 'a', match 3 at distance 1, match 3 at distance 1.
  const auto stream = TwoSymbolStream(0x6000);
  const auto decoded = Decode(stream, 7);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "aaaaaaa");

  SCOPED_TRACE("a match that runs past the output's end");
  EXPECT_FALSE(Decode(stream, 6).has_value());
  SCOPED_TRACE("a match that reaches before the output's start");
  EXPECT_FALSE(Decode(TwoSymbolStream(0x8000), 3).has_value());
}

TEST(XpressHuffmanTest, RefusesTablesThatAreNotCompleteCodes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> table;
  };
  std::vector<std::uint8_t> one_symbol(kTableBytes, 0);
  one_symbol[0] = 0x01;
  std::vector<std::uint8_t> over_full(kTableBytes, 0);
  over_full[0] = 0x11;
  over_full[1] = 0x01;
  std::vector<std::uint8_t> too_many_long(kTableBytes, 0xFF);
  const Case cases[] = {
      {"all zero", std::vector<std::uint8_t>(kTableBytes, 0)},
      {"one code of length 1", one_symbol},
      {"three codes of length 1", over_full},
      {"512 codes of length 15", too_many_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = c.table;
    stream.resize(stream.size() + 64, 0);
    EXPECT_FALSE(Decode(stream, 10).has_value());
  }
}

TEST(XpressHuffmanTest, RefusesCutStreamsAndShortLengthEscape) {
  const auto input = LogText(150000, 4);
  const auto stream = Encode(input);
  // Cutting before the last few bytes always removes bits or bytes the decoder needs.
  for (std::size_t cut : {std::size_t{0}, std::size_t{100}, std::size_t{256}, std::size_t{260},
                          stream.size() / 2, stream.size() - 200, stream.size() - 5}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(Decode(std::span(stream).first(cut), input.size()).has_value());
  }
  // Within the final padding a cut may still decode, but never to different bytes.
  for (std::size_t cut = stream.size() - 4; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto decoded = Decode(std::span(stream).first(cut), input.size());
    if (decoded) {
      EXPECT_TRUE(*decoded == input);
    }
  }

  // 16-bit escape that claims a length below 15 (impossible to write): refused.
  // RunOf(401) holds one match of 400 bytes: escape bytes FF 8D 01 (397 = 400 - 3).
  auto run = Encode(RunOf(401));
  std::size_t escape = 0;
  for (std::size_t i = kTableBytes; i + 2 < run.size(); ++i) {
    if (run[i] == 0xFF && run[i + 1] == 0x8D && run[i + 2] == 0x01) escape = i;
  }
  ASSERT_NE(escape, 0u);
  run[escape + 1] = 14;
  run[escape + 2] = 0;
  EXPECT_FALSE(Decode(run, 406).has_value());
}

TEST(XpressHuffmanTest, LongMatchLengthsAreCountedIn64Bits) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> length;  // nullopt: refused
    std::size_t consumed;
  };
  const Case cases[] = {
      {"byte form, smallest", {0x00}, 18, 1},
      {"byte form, largest", {0xFE}, 272, 1},
      {"16-bit form", {0xFF, 0x8D, 0x01}, 400, 3},
      {"16-bit form below 15", {0xFF, 0x0E, 0x00}, std::nullopt, 0},
      {"32-bit form", {0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 65539, 7},
      // 2^32 + 2: where size_t has 32 bits, arithmetic in size_t would make it 2.
      {"32-bit form, largest", {0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 0x100000002ULL, 7},
      {"32-bit form below 15", {0xFF, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00}, std::nullopt, 0},
      {"nothing", {}, std::nullopt, 0},
      {"16-bit form cut", {0xFF, 0x8D}, std::nullopt, 0},
      {"32-bit form cut", {0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t length = 0;
    std::size_t consumed = 0;
    const bool ok = internal::ReadMatchLengthEscape(c.bytes, &length, &consumed);
    ASSERT_EQ(ok, c.length.has_value());
    if (ok) {
      EXPECT_EQ(length, *c.length);
      EXPECT_EQ(consumed, c.consumed);
    }
  }

  // In a stream, a 32-bit length of 2^32 + 2 runs past any output: refused, not taken as a
  // match of 2 bytes. RunOf(65540) holds one match of 65539 bytes: FF 00 00 then 65536.
  auto stream = Encode(RunOf(65540));
  const std::uint8_t escape[] = {0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  const auto at = std::search(stream.begin() + kTableBytes, stream.end(), std::begin(escape),
                              std::end(escape));
  ASSERT_NE(at, stream.end());
  std::fill(at + 3, at + 7, 0xFF);
  EXPECT_FALSE(Decode(stream, 65545).has_value());
}

}  // namespace
}  // namespace platform::xpress
