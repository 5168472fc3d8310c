#include <cstring>
#include <memory>

#include "platform/xpress/xpress_format.h"
#include "platform/xpress/xpress_huffman.h"

namespace platform::xpress {
namespace {

// Decoding table: a primary table indexed by the next kPrimaryBits bits; codes longer than that
// go through a sub-table of 2^(15 - kPrimaryBits) entries per primary slot. An entry holds
// (symbol << 4) | code length, or kSubTableFlag | the index of its sub-table.
constexpr int kPrimaryBits = 12;
constexpr int kSubBits = kMaxCodeLength - kPrimaryBits;
constexpr std::size_t kPrimarySize = std::size_t{1} << kPrimaryBits;
constexpr std::size_t kSubSize = std::size_t{1} << kSubBits;
constexpr std::uint32_t kSubTableFlag = 0x80000000u;

struct DecodeTable {
  std::uint32_t entries[kPrimarySize + kPrimarySize * kSubSize];
};

// Builds the table from the 256 length bytes. False unless the lengths form a complete prefix
// code (every 15-bit pattern decodes), which also rules out an all-zero table.
bool BuildDecodeTable(const std::uint8_t* packed_lengths, DecodeTable* table) {
  std::uint8_t lengths[kSymbolCount];
  std::uint32_t count[kMaxCodeLength + 1] = {};
  for (std::size_t i = 0; i < kTableBytes; ++i) {
    lengths[2 * i] = static_cast<std::uint8_t>(packed_lengths[i] & 0x0F);
    lengths[2 * i + 1] = static_cast<std::uint8_t>(packed_lengths[i] >> 4);
    ++count[lengths[2 * i]];
    ++count[lengths[2 * i + 1]];
  }
  std::uint32_t kraft = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    kraft += count[length] << (kMaxCodeLength - length);
  }
  if (kraft != (1u << kMaxCodeLength)) return false;

  std::uint32_t next_code[kMaxCodeLength + 1] = {};
  std::uint32_t code = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    code = (code + (length == 1 ? 0 : count[length - 1])) << 1;
    next_code[length] = code;
  }

  std::uint32_t* entries = table->entries;
  std::memset(entries, 0, kPrimarySize * sizeof(std::uint32_t));
  std::uint32_t next_sub = kPrimarySize;
  for (std::uint32_t symbol = 0; symbol < kSymbolCount; ++symbol) {
    const int length = lengths[symbol];
    if (length == 0) continue;
    const std::uint32_t symbol_code = next_code[length]++;
    const std::uint32_t entry = (symbol << 4) | static_cast<std::uint32_t>(length);
    if (length <= kPrimaryBits) {
      const std::uint32_t first = symbol_code << (kPrimaryBits - length);
      const std::uint32_t span = 1u << (kPrimaryBits - length);
      for (std::uint32_t i = 0; i < span; ++i) entries[first + i] = entry;
    } else {
      const std::uint32_t prefix = symbol_code >> (length - kPrimaryBits);
      if ((entries[prefix] & kSubTableFlag) == 0) {
        entries[prefix] = kSubTableFlag | next_sub;
        next_sub += kSubSize;
      }
      const std::uint32_t base = entries[prefix] & ~kSubTableFlag;
      const std::uint32_t first = (symbol_code << (kMaxCodeLength - length)) & (kSubSize - 1);
      const std::uint32_t span = 1u << (kMaxCodeLength - length);
      for (std::uint32_t i = 0; i < span; ++i) entries[base + first + i] = entry;
    }
  }
  return true;
}

inline std::uint32_t LoadU16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

// Copies a match of `length` bytes from `distance` back; the caller guarantees that both ends lie
// inside the output and that `slack` bytes after the match may be overwritten.
inline void CopyMatch(std::uint8_t* dst, std::size_t distance, std::size_t length,
                      std::size_t slack) {
  const std::uint8_t* src = dst - distance;
  if (distance >= 8 && slack >= 8) {
    std::uint8_t* const end = dst + length;
    while (dst < end) {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    }
  } else if (distance == 1) {
    std::memset(dst, *src, length);
  } else {
    for (std::size_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

bool Decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
            DecodeTable* table) {
  const std::uint8_t* in = input.data();
  const std::uint8_t* const in_end = in + input.size();
  std::uint8_t* const out_begin = output.data();
  const std::size_t out_size = output.size();
  std::size_t out = 0;
  if (out_size == 0) return true;

  std::uint64_t bits = 0;    // next bits, most significant first
  int bit_count = 0;         // valid bits in `bits`
  std::size_t phantom = 0;   // words taken from beyond the input's end, as zeros

  const auto read_word = [&]() -> std::uint64_t {
    if (in_end - in >= 2) {
      const std::uint64_t word = LoadU16(in);
      in += 2;
      return word;
    }
    ++phantom;
    return 0;
  };

  for (;;) {
    // One table per 65,536 bytes of output, read where the previous block's words ended.
    if (phantom != 0 || in_end - in < static_cast<std::ptrdiff_t>(kTableBytes)) return false;
    if (!BuildDecodeTable(in, table)) return false;
    in += kTableBytes;
    bits = read_word() << 48;
    bits |= read_word() << 32;
    bit_count = 32;
    const std::size_t block_end = out + kBlockOutputSize;
    const std::uint32_t* const entries = table->entries;

    while (out < out_size && out < block_end) {
      std::uint32_t entry = entries[bits >> (64 - kPrimaryBits)];
      if (entry & kSubTableFlag) {
        entry = entries[(entry & ~kSubTableFlag) +
                        ((bits >> (64 - kMaxCodeLength)) & (kSubSize - 1))];
      }
      const int code_length = static_cast<int>(entry & 15);
      const std::uint32_t symbol = entry >> 4;
      bits <<= code_length;
      bit_count -= code_length;
      if (bit_count < 16) {
        bits |= read_word() << (48 - bit_count);
        bit_count += 16;
      }
      if (symbol < 256) {
        out_begin[out++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      const std::uint32_t match_symbol = symbol - 256;
      const int distance_bits = static_cast<int>(match_symbol >> 4);
      std::size_t length = match_symbol & 15;
      if (length == 15) {
        if (in_end - in < 1) return false;
        length = *in++;
        if (length == 255) {
          if (in_end - in < 2) return false;
          length = LoadU16(in);
          in += 2;
          if (length == 0) {
            if (in_end - in < 4) return false;
            length = LoadU16(in) | (static_cast<std::size_t>(LoadU16(in + 2)) << 16);
            in += 4;
          }
          if (length < 15) return false;
          length -= 15;
        }
        length += 15;
      }
      length += kMinMatch;
      // Distance: the high bit is implied, the rest follows in the bit stream.
      const std::size_t distance =
          (std::size_t{1} << distance_bits) +
          static_cast<std::size_t>((bits >> 1) >> (63 - distance_bits));
      bits <<= distance_bits;
      bit_count -= distance_bits;
      if (bit_count < 16) {
        bits |= read_word() << (48 - bit_count);
        bit_count += 16;
      }
      if (distance > out || length > out_size - out) return false;
      CopyMatch(out_begin + out, distance, length, out_size - out - length);
      out += length;
    }
    if (out == out_size) {
      // Bits taken from beyond the input mean the stream was cut short.
      return phantom * 16 <= static_cast<std::size_t>(bit_count);
    }
  }
}

}  // namespace

struct XpressDecoder::Table : DecodeTable {};

XpressDecoder::XpressDecoder() : table_(std::make_unique<Table>()) {}
XpressDecoder::~XpressDecoder() = default;

bool XpressDecoder::Decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  return platform::xpress::Decode(input, output, table_.get());
}

bool DecodeXpressHuffman(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  XpressDecoder decoder;
  return decoder.Decode(input, output);
}

}  // namespace platform::xpress
