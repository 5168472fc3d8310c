#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/xpress/xpress_format.h"
#include "platform/xpress/xpress_huffman.h"

namespace platform::xpress {
namespace {

// Decoding table: a primary table indexed by the next kPrimaryBits bits; codes longer than that
// go through a sub-table of 2^(15 - kPrimaryBits) entries per primary slot. An entry holds:
//   bits 0-5    the bits the fast path consumes (both codes of a literal pair), low so that
//               it serves as a shift count as it stands;
//   bits 8-11   the length of its first code;
//   bits 12-13  its kind: 0 a match, 1 one literal, 2 two literals, 3 a sub-table link;
//   bits 16-23  the first literal, or the match symbol minus 256;
//   bits 24-31  the second literal (bits 16-31: the sub-table's index, for a link).
// A primary entry whose bits also hold a whole second literal code is a pair, so runs of
// literals take half the look-ups, and the fast path stores both bytes of any literal entry
// without a branch on the kind.
static_assert(std::endian::native == std::endian::little);  // literal pairs are stored as a u16
constexpr int kPrimaryBits = 10;
constexpr int kSubBits = kMaxCodeLength - kPrimaryBits;
constexpr std::size_t kPrimarySize = std::size_t{1} << kPrimaryBits;
constexpr std::size_t kSubSize = std::size_t{1} << kSubBits;
constexpr std::uint32_t kKindMatch = 0;
constexpr std::uint32_t kKindLiteral = 1;
constexpr std::uint32_t kKindPair = 2;
constexpr std::uint32_t kKindLink = 3;

inline std::uint32_t EntryLength(std::uint32_t entry) { return (entry >> 8) & 15; }
inline std::uint32_t EntryConsumed(std::uint32_t entry) { return entry & 63; }
inline std::uint32_t EntryKind(std::uint32_t entry) { return (entry >> 12) & 3; }
inline std::uint32_t EntrySymbol(std::uint32_t entry) {
  const std::uint32_t low = (entry >> 16) & 0xFF;
  return EntryKind(entry) == kKindMatch ? 256 + low : low;
}
inline std::uint32_t SingleEntry(std::uint32_t symbol, std::uint32_t length) {
  const std::uint32_t kind = symbol < 256 ? kKindLiteral : kKindMatch;
  return length | (length << 8) | (kind << 12) | ((symbol & 0xFF) << 16);
}
inline std::uint32_t LinkEntry(std::uint32_t index) { return (kKindLink << 12) | (index << 16); }
inline std::uint32_t LinkIndex(std::uint32_t entry) { return entry >> 16; }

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

  // Counting sort into canonical order; unused symbols land in bucket 0, which is skipped.
  std::uint32_t offset[kMaxCodeLength + 1];
  offset[0] = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    offset[length] = offset[length - 1] + count[length - 1];
  }
  std::uint16_t sorted[kSymbolCount];
  for (std::uint32_t symbol = 0; symbol < kSymbolCount; ++symbol) {
    sorted[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
  }

  std::uint32_t* const entries = table->entries;
  std::uint32_t next = count[0];  // the first used symbol in `sorted`
  std::uint32_t position = 0;     // the next primary entry
  for (std::uint32_t length = 1; length <= kPrimaryBits; ++length) {
    const std::uint32_t span = 1u << (kPrimaryBits - length);
    for (std::uint32_t n = count[length]; n > 0; --n) {
      const std::uint32_t entry = SingleEntry(sorted[next++], length);
      for (std::uint32_t i = 0; i < span; ++i) entries[position + i] = entry;
      position += span;
    }
  }
  // Longer codes: `position` now counts entries of the full 15-bit space.
  position <<= kSubBits;
  std::uint32_t sub_base = kPrimarySize;
  for (std::uint32_t length = kPrimaryBits + 1; length <= kMaxCodeLength; ++length) {
    const std::uint32_t span = 1u << (kMaxCodeLength - length);
    for (std::uint32_t n = count[length]; n > 0; --n) {
      if ((position & (kSubSize - 1)) == 0) {
        sub_base = static_cast<std::uint32_t>(kPrimarySize + (position >> kSubBits) * kSubSize);
        entries[position >> kSubBits] = LinkEntry(sub_base);
      }
      const std::uint32_t entry = SingleEntry(sorted[next++], length);
      std::uint32_t* const sub = entries + sub_base + (position & (kSubSize - 1));
      for (std::uint32_t i = 0; i < span; ++i) sub[i] = entry;
      position += span;
    }
  }

  // Literal pairs, in place: a pair entry keeps its first literal's code length and value, so a
  // later look-up of it as a second code still sees that literal.
  for (std::uint32_t i = 0; i < kPrimarySize; ++i) {
    const std::uint32_t first = entries[i];
    if (EntryKind(first) != kKindLiteral) continue;
    const std::uint32_t first_length = EntryLength(first);
    const std::uint32_t second = entries[(i << first_length) & (kPrimarySize - 1)];
    const std::uint32_t second_kind = EntryKind(second);
    if ((second_kind != kKindLiteral && second_kind != kKindPair) ||
        first_length + EntryLength(second) > kPrimaryBits) {
      continue;
    }
    entries[i] = (first_length + EntryLength(second)) | (first_length << 8) | (kKindPair << 12) |
                 (first & 0x00FF0000u) | ((second & 0x00FF0000u) << 8);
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
// Chunked copies may write up to 31 bytes past the match when that much output space follows;
// every byte of the output is written again before a match can read it.
inline void CopyMatch(std::uint8_t* dst, std::size_t distance, std::size_t length,
                      std::size_t space_after) {
  const std::uint8_t* src = dst - distance;
  std::uint8_t* const end = dst + length;
  if (space_after >= 32 && distance >= 16) {
    // Most matches in text are shorter than 32 bytes: two chunks, no loop.
    std::memcpy(dst, src, 16);
    std::memcpy(dst + 16, src + 16, 16);
    dst += 32;
    src += 32;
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
  if (EntryKind(entry) == kKindLink) [[unlikely]] {
    entry = entries[LinkIndex(entry) + ((bits >> (64 - kMaxCodeLength)) & (kSubSize - 1))];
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

inline std::uint64_t LoadU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The fast path, while at least 32 input bytes remain and six bytes of output stay below `limit`.
//
// It reads words ahead: each step tops the buffer up to 48-63 bits, enough for three look-ups.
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
  std::size_t out = s.out;
  std::uint64_t bits = s.bits;
  int count = s.bit_count;
  bool decoded_any = false;

  // Requires at least 16 bits (the reference decoder's minimum) in the buffer.
  const auto to_reference = [&]() {
    const int keep = 16 + (count & 15);
    in -= 2 * ((count - keep) >> 4);
    bits &= ~(~std::uint64_t{0} >> keep);
    count = keep;
  };

  // Tops the buffer up to 48-63 bits; the input holds at least 8 more bytes.
  const auto top_up = [&]() {
    // Words are little-endian, their bits most significant first: reverse the four lanes.
    std::uint64_t ahead = LoadU64(in);
    ahead = (ahead << 32) | (ahead >> 32);
    ahead = ((ahead & 0x0000FFFF0000FFFFull) << 16) | ((ahead >> 16) & 0x0000FFFF0000FFFFull);
    bits |= ahead >> count;  // bits past the counted words repeat what later refills bring
    const int words = (63 - count) >> 4;
    in += 2 * words;
    count += 16 * words;
  };

  // Six literals fit below `limit`, so no symbol of a step needs a check.
  while (out + 6 <= limit && in <= fast_end) {
    top_up();
    decoded_any = true;

    // Up to three look-ups from the 48 bits: 3 x 15 bits.
    std::uint32_t symbol = 0;
    for (int n = 0; n < 3; ++n) {
      const std::uint32_t entry = LookUp(entries, bits);
      const std::uint32_t consumed = EntryConsumed(entry);
      bits <<= consumed;
      count -= static_cast<int>(consumed);
      const std::uint32_t literals = EntryKind(entry);
      if (literals == kKindMatch) {
        symbol = EntrySymbol(entry);
        break;
      }
      // Two bytes either way: a single literal's second byte is written over next.
      const std::uint16_t two = static_cast<std::uint16_t>(entry >> 16);
      std::memcpy(out_begin + out, &two, 2);
      out += literals;
    }
    if (symbol < 256) continue;
    if (count < 16) top_up();
    // A match; at least 16 bits remain for its distance.
    const int distance_bits = static_cast<int>((symbol - 256) >> 4);
    std::uint64_t length = ((symbol - 256) & 15) + kMinMatch;
    if (length == 15 + kMinMatch) {
      to_reference();
      if (!ReadLongLength(in, s.in_end, &length)) return false;
    }
    const std::size_t distance = (std::size_t{1} << distance_bits) +
                                 static_cast<std::size_t>((bits >> 1) >> (63 - distance_bits));
    bits <<= distance_bits;
    count -= distance_bits;
    if (distance > out || length > out_size - out) return false;
    const auto match = static_cast<std::size_t>(length);
    CopyMatch(out_begin + out, distance, match, out_size - out - match);
    out += match;
  }
  if (decoded_any) {
    // After a distance fewer than 16 bits may remain, where the reference decoder has loaded
    // its next word already.
    top_up();
    to_reference();
  }
  s.in = in;
  s.out = out;
  s.bits = bits;
  s.bit_count = count;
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
      if (fast && s.in_end - s.in >= 32 && s.out + 6 <= limit) {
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
