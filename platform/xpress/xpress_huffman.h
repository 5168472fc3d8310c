// LZ77+Huffman ("XPRESS Huffman") bare streams: a table of 512 four-bit code lengths before every
// 65,536 bytes of output, canonical codes of at most 15 bits read from 16-bit little-endian words,
// and the end-of-data symbol after the last item. The original size always comes from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::xpress {

// How hard the encoder looks for matches. Every level writes a stream any decoder reads.
enum class XpressLevel {
  kDefault,  // lazy matching over deeper hash chains: the smaller output
  kFast,     // greedy matching over shallow chains: faster, somewhat larger output
};

// Appends the compressed form of `input` (0 bytes to 4 GiB - 2; positions are 32-bit) to
// `*output`.
void EncodeXpressHuffman(std::span<const std::uint8_t> input, std::vector<std::uint8_t>* output,
                         XpressLevel level = XpressLevel::kDefault);

// Decodes a stream into exactly output.size() bytes. False for corrupt, truncated or inconsistent
// input; the output's contents are then unspecified. Never reads or writes outside the two spans,
// allocates a fixed amount, and ends after at most one step per output byte plus one per table.
// Bytes after the point where the output is complete are ignored.
[[nodiscard]] bool DecodeXpressHuffman(std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output);

// The same, keeping its decoding table between calls (for many small streams).
class XpressDecoder {
 public:
  XpressDecoder();
  ~XpressDecoder();
  XpressDecoder(const XpressDecoder&) = delete;
  XpressDecoder& operator=(const XpressDecoder&) = delete;
  [[nodiscard]] bool Decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

namespace internal {

// The length of a match whose symbol's length field is 15, from the bytes that follow it in the
// stream: one byte (255 escapes), then a 16-bit word (0 escapes), then a 32-bit word. The length is
// 64-bit on every platform, so the largest 32-bit form (2^32 + 2) never wraps. `*consumed` gets
// the number of bytes it took. False when bytes are missing or a 16-bit or 32-bit form holds less
// than 15 (impossible to write).
[[nodiscard]] bool ReadMatchLengthEscape(std::span<const std::uint8_t> bytes,
                                         std::uint64_t* length, std::size_t* consumed);

// The decoder without its read-ahead fast path: one symbol at a time with every read checked.
// Must agree with DecodeXpressHuffman on every input; tests and the fuzz target compare them.
[[nodiscard]] bool DecodeXpressHuffmanChecked(std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> output);

}  // namespace internal

}  // namespace platform::xpress
