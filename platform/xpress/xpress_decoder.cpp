#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/xpress/xpress_format.h"
#include "platform/xpress/xpress_huffman.h"

namespace platform::xpress {
namespace {

// Decoding table: a primary table indexed by the next kPrimaryBits bits; codes longer than that
// go through a sub-table of 2^(15 - kPrimaryBits) entries per primary slot, the sub-table of slot
// p at kPrimarySize + p * kSubSize, so that the next 15 bits index it directly. An entry holds:
//   bits 0-5    the bits the fast path consumes (both codes of a literal pair), low so that
//               it serves as a shift count as it stands;
//   bit 6       set for a match;
//   bit 7       set for a link to the slot's sub-table (no other field is used);
//   bits 8-11   the length of its first code;
//   bits 12-13  the number of literals it stands for: 1, 2 for a pair, 0 for a match;
//   bits 16-23  the first literal, or the match symbol minus 256;
//   bits 24-31  the second literal, or a match's count of distance bits.
// A primary entry whose bits also hold a whole second literal code is a pair, so runs of
// literals take half the look-ups, and the fast path stores both bytes of any literal entry
// without a branch on the count. One bit test tells a match, one a link.
static_assert(std::endian::native == std::endian::little);  // literal pairs are stored as a u16
constexpr int kPrimaryBits = 11;
constexpr int kSubBits = kMaxCodeLength - kPrimaryBits;
constexpr std::size_t kPrimarySize = std::size_t{1} << kPrimaryBits;
constexpr std::size_t kSubSize = std::size_t{1} << kSubBits;
constexpr std::uint32_t kMatchFlag = 1u << 6;
constexpr std::uint32_t kLinkFlag = 1u << 7;

inline std::uint32_t EntryLength(std::uint32_t entry) { return (entry >> 8) & 15; }
inline std::uint32_t EntryConsumed(std::uint32_t entry) { return entry & 63; }
inline std::uint32_t EntryLiterals(std::uint32_t entry) { return (entry >> 12) & 3; }
inline std::uint32_t EntrySymbol(std::uint32_t entry) {
  const std::uint32_t low = (entry >> 16) & 0xFF;
  return (entry & kMatchFlag) != 0 ? 256 + low : low;
}
inline std::uint32_t SingleEntry(std::uint32_t symbol, std::uint32_t length) {
  const std::uint32_t entry = length | (length << 8) | ((symbol & 0xFF) << 16);
  if (symbol < 256) return entry | (1u << 12);
  return entry | kMatchFlag | (((symbol - 256) >> 4) << 24);
}
// Two literals whose codes, `first_length` and `second_length` bits long, fit the primary bits.
inline std::uint32_t PairEntry(std::uint32_t first, std::uint32_t first_length,
                               std::uint32_t second, std::uint32_t second_length) {
  return (first_length + second_length) | (first_length << 8) | (2u << 12) | (first << 16) |
         (second << 24);
}

struct DecodeTable {
  std::uint32_t entries[kPrimarySize + kPrimarySize * kSubSize];
};

// Builds the table from the 256 length bytes. False unless the lengths form a complete prefix
// code (every 15-bit pattern decodes), which also rules out an all-zero table.
//
// Symbols are taken in canonical order (by length, then value), in which their codes are
// consecutive: each fills the next run of primary entries, or of sub-table entries once the codes
// pass kPrimaryBits, a new sub-table starting whenever the codes reach a new primary slot. A
// complete code thus writes every entry it can reach exactly once, with no clearing first.
bool BuildDecodeTable(const std::uint8_t* packed_lengths, DecodeTable* table) {
  // Two tallies, one per nibble, so that neighbours of one length do not wait on each other.
  std::uint8_t lengths[kSymbolCount];
  std::uint32_t count[kMaxCodeLength + 1] = {};
  std::uint32_t count_odd[kMaxCodeLength + 1] = {};
  for (std::size_t i = 0; i < kTableBytes; ++i) {
    lengths[2 * i] = static_cast<std::uint8_t>(packed_lengths[i] & 0x0F);
    lengths[2 * i + 1] = static_cast<std::uint8_t>(packed_lengths[i] >> 4);
    ++count[lengths[2 * i]];
    ++count_odd[lengths[2 * i + 1]];
  }
  for (int length = 0; length <= kMaxCodeLength; ++length) count[length] += count_odd[length];
  std::uint32_t kraft = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    kraft += count[length] << (kMaxCodeLength - length);
  }
  if (kraft != (1u << kMaxCodeLength)) return false;

  // Counting sort of the used symbols into canonical order.
  std::uint32_t offset[kMaxCodeLength + 1];
  offset[1] = 0;
  for (int length = 2; length <= kMaxCodeLength; ++length) {
    offset[length] = offset[length - 1] + count[length - 1];
  }
  std::uint16_t sorted[kSymbolCount];
  for (std::uint32_t symbol = 0; symbol < kSymbolCount; ++symbol) {
    const std::uint32_t length = lengths[symbol];
    if (length != 0) sorted[offset[length]++] = static_cast<std::uint16_t>(symbol);
  }

  std::uint32_t* const entries = table->entries;
  std::uint32_t next = 0;      // the next symbol in `sorted`
  std::uint32_t position = 0;  // the next primary entry
  // Literals whose codes leave room for a second code in the primary bits, in canonical order.
  struct ShortLiteral {
    std::uint32_t symbol;
    std::uint32_t length;
    std::uint32_t start;  // its first primary entry
  };
  ShortLiteral short_literals[256];
  std::uint32_t short_count = 0;
  for (std::uint32_t length = 1; length <= kPrimaryBits; ++length) {
    const std::uint32_t span = 1u << (kPrimaryBits - length);
    for (std::uint32_t n = count[length]; n > 0; --n) {
      const std::uint32_t symbol = sorted[next++];
      if (symbol < 256 && length < kPrimaryBits) {
        short_literals[short_count++] = {symbol, length, position};
      }
      const std::uint32_t entry = SingleEntry(symbol, length);
      std::fill_n(entries + position, span, entry);
      position += span;
    }
  }
  // Longer codes: `position` now counts entries of the full 15-bit space, which is also where
  // they sit past the primary table.
  position <<= kSubBits;
  std::uint32_t* const sub = entries + kPrimarySize;
  for (std::uint32_t length = kPrimaryBits + 1; length <= kMaxCodeLength; ++length) {
    const std::uint32_t span = 1u << (kMaxCodeLength - length);
    for (std::uint32_t n = count[length]; n > 0; --n) {
      if ((position & (kSubSize - 1)) == 0) entries[position >> kSubBits] = kLinkFlag;
      const std::uint32_t entry = SingleEntry(sorted[next++], length);
      std::fill_n(sub + position, span, entry);
      position += span;
    }
  }

  // Literal pairs. Within the entries of a first literal of `length` bits, the next bits select
  // the second code: a second literal whose code starts at primary entry `start` owns the run
  // from start >> length, 2^(kPrimaryBits - length - its length) entries long, when both codes
  // fit. Canonical order puts those second literals first.
  for (std::uint32_t i = 0; i < short_count; ++i) {
    const ShortLiteral& first = short_literals[i];
    for (std::uint32_t j = 0; j < short_count; ++j) {
      const ShortLiteral& second = short_literals[j];
      const std::uint32_t both = first.length + second.length;
      if (both > kPrimaryBits) break;
      std::fill_n(entries + first.start + (second.start >> first.length),
                  1u << (kPrimaryBits - both),
                  PairEntry(first.symbol, first.length, second.symbol, second.length));
    }
  }
  return true;
}

inline std::uint32_t LoadU16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

// Where decoding stands. `bits` holds `bit_count` (16 to 32 between symbols) next bits, most
// significant first; `phantom` counts words taken as zeros from beyond the input's end.
struct State {
  const std::uint8_t* in;
  const std::uint8_t* in_end;
  std::uint8_t* out_begin;
  std::size_t out;
  std::size_t out_size;
  std::uint64_t bits;
  int bit_count;
  std::size_t phantom;
};

// Safe near the input's end: checks every read.
inline std::uint64_t ReadWordChecked(State& s) {
  if (s.in_end - s.in >= 2) {
    const std::uint64_t word = LoadU16(s.in);
    s.in += 2;
    return word;
  }
  ++s.phantom;
  return 0;
}

// Loads the next word once fewer than 16 bits remain. A word from beyond the input is a zero;
// using its bits is an error.
inline bool Refill(State& s) {
  if (s.bit_count >= 16) return true;
  s.bits |= ReadWordChecked(s) << (48 - s.bit_count);
  s.bit_count += 16;
  return s.phantom <= 1;
}

// The length after a match symbol whose length field is 15 (internal::ReadMatchLengthEscape),
// advancing `in` past its bytes.
inline bool ReadLongLength(const std::uint8_t*& in, const std::uint8_t* in_end,
                           std::uint64_t* length) {
  std::size_t consumed = 0;
  if (!internal::ReadMatchLengthEscape({in, static_cast<std::size_t>(in_end - in)}, length,
                                       &consumed)) {
    return false;
  }
  in += consumed;
  return true;
}

// Copies a match of `length` bytes from `distance` back; both ends lie inside the output.
// Chunked copies may write up to 63 bytes past the match when that much output space follows;
// every byte of the output is written again before a match can read it.
inline void CopyMatch(std::uint8_t* dst, std::size_t distance, std::size_t length,
                      std::size_t space_after) {
  const std::uint8_t* src = dst - distance;
  std::uint8_t* const end = dst + length;
  if (space_after >= 64 && distance >= 16) {
    // Four chunks, no branch: in text up to a third of the matches pass 32 bytes, and where a
    // loop decides their ends it mispredicts; few pass 64.
    std::memcpy(dst, src, 16);
    std::memcpy(dst + 16, src + 16, 16);
    std::memcpy(dst + 32, src + 32, 16);
    std::memcpy(dst + 48, src + 48, 16);
    dst += 64;
    src += 64;
    while (dst < end) {
      std::memcpy(dst, src, 16);
      dst += 16;
      src += 16;
    }
    return;
  }
  if (space_after >= 16 && distance >= 8) {
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
    return;
  }
  if (distance == 1) {
    if (space_after >= 8) {
      // Runs (padding, separators) are short: a broadcast byte in 8-byte stores, no call.
      const std::uint64_t pattern = *src * 0x0101010101010101ull;
      do {
        std::memcpy(dst, &pattern, 8);
        dst += 8;
      } while (dst < end);
      return;
    }
    std::memset(dst, *src, length);
    return;
  }
  while (dst < end) *dst++ = *src++;
}

inline std::uint32_t LookUp(const std::uint32_t* entries, std::uint64_t bits) {
  std::uint32_t entry = entries[bits >> (64 - kPrimaryBits)];
  if ((entry & kLinkFlag) != 0) [[unlikely]] {
    entry = entries[kPrimarySize + (bits >> (64 - kMaxCodeLength))];
  }
  return entry;
}

// Decodes one literal or match, checking every read: for the input's last bytes.
bool DecodeOneChecked(State& s, const std::uint32_t* entries) {
  const std::uint32_t entry = LookUp(entries, s.bits);
  const int code_length = static_cast<int>(EntryLength(entry));
  const std::uint32_t symbol = EntrySymbol(entry);
  s.bits <<= code_length;
  s.bit_count -= code_length;
  if (!Refill(s)) return false;
  if (symbol < 256) {
    s.out_begin[s.out++] = static_cast<std::uint8_t>(symbol);
    return true;
  }
  const int distance_bits = static_cast<int>((symbol - 256) >> 4);
  std::uint64_t length = ((symbol - 256) & 15) + kMinMatch;
  if (length == 15 + kMinMatch && !ReadLongLength(s.in, s.in_end, &length)) return false;
  // Distance: the high bit is implied, the rest follows in the bit stream.
  const std::size_t distance = (std::size_t{1} << distance_bits) +
                               static_cast<std::size_t>((s.bits >> 1) >> (63 - distance_bits));
  s.bits <<= distance_bits;
  s.bit_count -= distance_bits;
  if (!Refill(s)) return false;
  // Compared as 64-bit numbers: a length near 2^32 must not wrap where size_t has 32 bits.
  if (distance > s.out || length > s.out_size - s.out) return false;
  const auto match = static_cast<std::size_t>(length);
  CopyMatch(s.out_begin + s.out, distance, match, s.out_size - s.out - match);
  s.out += match;
  return true;
}

// Two words as the bit buffer holds them: the first one's bits above the second's.
inline std::uint32_t LoadWordPair(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return (v << 16) | (v >> 16);
}

// The fast path, while at least 32 input bytes remain and four bytes of output stay below `limit`.
//
// It reads words ahead: a top-up fills all 64 bits of the buffer from the input and counts the
// whole words among them (48-63 bits), enough for two look-ups and a distance. Between top-ups a
// step takes at most 45 bits (a literal, a match's code and its distance), so the next symbol's
// look-up, which reads at most 15, goes ahead of the top-up and, after a match, of the copy:
// neither lies on the chain from one look-up to the next.
// The format's own decoder holds only 16-31 bits after each symbol, and a match's extra length
// bytes sit at its read position, which lies behind ours by the whole words we hold beyond that.
// to_reference returns to that position; it runs before length bytes are read and when the run
// ends, so the checked path and the next table continue exactly where the format says. Works on
// locals that the compiler can keep in registers (output stores may alias `s`).
bool DecodeRun(State& s, const std::uint32_t* entries, std::size_t limit) {
  const std::uint8_t* in = s.in;
  const std::uint8_t* const fast_end = s.in_end - 32;
  std::uint8_t* const out_begin = s.out_begin;
  const std::size_t out_size = s.out_size;
  const std::size_t out_stop = limit - 4;
  std::size_t out = s.out;
  std::uint64_t bits = s.bits;
  auto count = static_cast<std::uint32_t>(s.bit_count);

  // `count` takes whole entries off, not just their consumed bits: only its low six bits are
  // the count (the true value never leaves 0-63), which saves masking every entry.

  // Requires at least 16 bits (the reference decoder's minimum) in the buffer.
  const auto to_reference = [&]() {
    const std::uint32_t keep = 16 + (count & 15);
    in -= ((count & 63) - keep) >> 3;
    bits &= ~(~std::uint64_t{0} >> keep);
    count = keep;
  };

  // Tops the buffer up to 48-63 bits, whole words only; the input holds at least 8 more bytes.
  const auto top_up = [&]() {
    const std::uint64_t ahead = (std::uint64_t{LoadWordPair(in)} << 32) | LoadWordPair(in + 4);
    bits |= ahead >> (count & 63);  // bits past the counted words repeat what later refills bring
    in += (~count >> 3) & 6;        // (63 - count) / 16 whole words
    count = (count & 15) | 48;
  };

  // Stores the one or two literals of an entry and consumes its bits. Two bytes either way: a
  // single literal's second byte is written over next.
  const auto take_literals = [&](std::uint32_t literal_entry) {
    const auto two = static_cast<std::uint16_t>(literal_entry >> 16);
    std::memcpy(out_begin + out, &two, 2);
    out += EntryLiterals(literal_entry);
    bits <<= EntryConsumed(literal_entry);
    count -= literal_entry;
  };

  // Four literals fit below `limit`, so no symbol of a step needs a check.
  if (out > out_stop || in > fast_end) return true;
  top_up();
  std::uint32_t entry = LookUp(entries, bits);
  for (;;) {
    // At least 48 bits: up to two look-ups, and a match among them still has 18 bits behind
    // its code for the distance (at most 15).
    if ((entry & kMatchFlag) == 0) {
      take_literals(entry);
      entry = LookUp(entries, bits);
      if ((entry & kMatchFlag) == 0) {
        take_literals(entry);
        if (out > out_stop || in > fast_end) break;
        entry = LookUp(entries, bits);
        top_up();
        continue;
      }
    }
    bits <<= EntryConsumed(entry);
    count -= entry;
    std::uint64_t length = ((entry >> 16) & 15) + kMinMatch;
    if (length == 15 + kMinMatch) {
      to_reference();
      // Most long lengths take the byte form, which lies inside the input here.
      if (*in != 255) [[likely]] {
        length += *in++;
      } else if (!ReadLongLength(in, s.in_end, &length)) {
        return false;
      }
      top_up();  // 16-31 bits are too few for the distance and the next look-up
    }
    // The distance's high bit is implied: rotated in above the low bits, then both shift down.
    const std::uint32_t distance_bits = entry >> 24;
    const auto distance =
        static_cast<std::size_t>(std::rotr(bits | 1, 1) >> (63 - distance_bits));
    bits <<= distance_bits;
    count -= distance_bits;
    // The next symbol's look-up goes ahead of the top-up and of the copy, whose branches it then
    // need not wait for.
    entry = LookUp(entries, bits);
    top_up();
    if (distance > out || length > out_size - out) return false;
    const auto match = static_cast<std::size_t>(length);
    CopyMatch(out_begin + out, distance, match, out_size - out - match);
    out += match;
    if (out > out_stop || in > fast_end) break;
  }
  // At least 18 bits remain, as the reference decoder needs.
  to_reference();
  s.in = in;
  s.out = out;
  s.bits = bits;
  s.bit_count = static_cast<int>(count);
  return true;
}

// `fast` selects the read-ahead path where it applies; without it every symbol takes the checked
// path, which follows the format's reference decoder step by step.
bool Decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
            DecodeTable* table, bool fast) {
  State s{input.data(), input.data() + input.size(), output.data(), 0, output.size(), 0, 0, 0};
  if (s.out_size == 0) return true;
  for (;;) {
    // One table per 65,536 bytes of output, read where the previous block's words ended.
    if (s.phantom != 0 || s.in_end - s.in < static_cast<std::ptrdiff_t>(kTableBytes)) return false;
    if (!BuildDecodeTable(s.in, table)) return false;
    s.in += kTableBytes;
    s.bits = ReadWordChecked(s) << 48;
    s.bits |= ReadWordChecked(s) << 32;
    s.bit_count = 32;
    const std::size_t limit = std::min(s.out + kBlockOutputSize, s.out_size);
    const std::uint32_t* const entries = table->entries;
    while (s.out < limit) {
      if (fast && s.in_end - s.in >= 32 && s.out + 4 <= limit) {
        if (!DecodeRun(s, entries, limit)) return false;
      } else if (!DecodeOneChecked(s, entries)) {
        return false;
      }
    }
    if (s.out == s.out_size) {
      // Bits taken from beyond the input mean the stream was cut short.
      return s.phantom * 16 <= static_cast<std::size_t>(s.bit_count);
    }
  }
}

}  // namespace

struct XpressDecoder::Table : DecodeTable {};

// Not zero-filled: a block writes every entry it can reach before reading it.
XpressDecoder::XpressDecoder() : table_(std::make_unique_for_overwrite<Table>()) {}
XpressDecoder::~XpressDecoder() = default;

bool XpressDecoder::Decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  return platform::xpress::Decode(input, output, table_.get(), true);
}

bool DecodeXpressHuffman(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  XpressDecoder decoder;
  return decoder.Decode(input, output);
}

namespace internal {

bool ReadMatchLengthEscape(std::span<const std::uint8_t> bytes, std::uint64_t* length,
                           std::size_t* consumed) {
  if (bytes.empty()) return false;
  std::uint64_t value = bytes[0];
  std::size_t used = 1;
  if (value == 255) {
    if (bytes.size() < 3) return false;
    value = LoadU16(bytes.data() + 1);
    used = 3;
    if (value == 0) {
      if (bytes.size() < 7) return false;
      value = LoadU16(bytes.data() + 3) | (std::uint64_t{LoadU16(bytes.data() + 5)} << 16);
      used = 7;
    }
    // The 16-bit and 32-bit forms count from the match's minimum, and are written only for
    // lengths the byte form cannot hold.
    if (value < 15) return false;
    value -= 15;
  }
  *length = value + 15 + kMinMatch;
  *consumed = used;
  return true;
}

bool DecodeXpressHuffmanChecked(std::span<const std::uint8_t> input,
                                std::span<std::uint8_t> output) {
  auto table = std::make_unique_for_overwrite<DecodeTable>();
  return platform::xpress::Decode(input, output, table.get(), false);
}

}  // namespace internal

}  // namespace platform::xpress
