#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/xpress/huffman_code.h"
#include "platform/xpress/xpress_format.h"
#include "platform/xpress/xpress_huffman.h"

namespace platform::xpress {
namespace {

// Match finder: hash chains over 4-byte prefixes within the 64 KiB window (so matches are at
// least 4 bytes long). Each level bounds the search; the bounds trade ratio for speed on text.
// Small inputs use a smaller part of the hash table: less to clear for the many small files.
constexpr int kMinHashBits = 10;
constexpr int kMaxHashBits = 16;
constexpr std::size_t kWindowSize = 65536;

struct LevelParams {
  int depth;               // chain candidates examined per position
  std::size_t nice;        // a match this long ends the search
  std::size_t lazy;        // a shorter match waits for a look-up one byte later (0: greedy)
  std::size_t good;        // a lazy look-up after a match this long searches a quarter as deep
  std::size_t insert_all;  // inside a longer match only its last 16 positions enter the chains
};
// Short chains keep the default fast; its size on log text comes from the lazy look-up after
// every match shorter than 128 bytes and from following matches to 128 bytes: log lines repeat
// in runs of tens of bytes, and a match cut at 32 or taken without a look-up loses several bytes.
// The window reaching across tables gives the rest.
constexpr LevelParams kDefaultParams{8, 128, 128, 32, 128};
constexpr LevelParams kFastParams{4, 64, 0, 0, 64};
constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;

inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// MatchLength counts equal bytes from the low end of a 64-bit load.
static_assert(std::endian::native == std::endian::little);
inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

struct Match {
  std::uint32_t length = 0;
  std::uint32_t distance = 0;
};

class MatchFinder {
 public:
  MatchFinder(const std::uint8_t* data, std::size_t size, std::size_t nice)
      : data_(data), size_(size), nice_(nice) {
    const int bits = std::clamp(static_cast<int>(std::bit_width(size)), kMinHashBits, kMaxHashBits);
    hash_shift_ = 32 - bits;
    std::fill(head_, head_ + (std::size_t{1} << bits), kNoPosition);
  }

  // Enters every position before `end` that has not been entered yet.
  void InsertUpTo(std::size_t end) {
    end = std::min(end, size_ >= 4 ? size_ - 3 : 0);
    for (; inserted_ < end; ++inserted_) {
      const std::uint32_t hash = HashOf(data_ + inserted_);
      prev_[inserted_ & (kWindowSize - 1)] = head_[hash];
      head_[hash] = static_cast<std::uint32_t>(inserted_);
    }
  }
  void SkipTo(std::size_t position) { inserted_ = std::max(inserted_, position); }

  // The longest match at `position` among `depth` candidates, nearest first; enters `position`.
  Match Find(std::size_t position, int depth) {
    Match best;
    if (position + 4 > size_) {
      inserted_ = std::max(inserted_, position + 1);
      return best;
    }
    InsertUpTo(position);
    const std::uint8_t* const current = data_ + position;
    const std::uint32_t hash = HashOf(current);
    std::uint32_t candidate = head_[hash];
    prev_[position & (kWindowSize - 1)] = candidate;
    head_[hash] = static_cast<std::uint32_t>(position);
    inserted_ = position + 1;

    const std::size_t max_length = size_ - position;
    const std::uint32_t first4 = Load32(current);
    std::size_t best_length = kMinMatch - 1;
    for (; depth > 0; --depth) {
      // One unsigned test: kNoPosition and positions out of the window give a huge difference.
      if (position - std::size_t{candidate} - 1 >= kMaxDistance) break;
      const std::uint8_t* const previous = data_ + candidate;
      if (previous[best_length] == current[best_length] && Load32(previous) == first4) {
        const std::size_t length = 4 + MatchLength(previous + 4, current + 4, max_length - 4);
        if (length > best_length) {
          best_length = length;
          best.length = static_cast<std::uint32_t>(length);
          best.distance = static_cast<std::uint32_t>(position - candidate);
          if (length >= nice_ || length == max_length) break;
        }
      }
      candidate = prev_[candidate & (kWindowSize - 1)];
    }
    return best;
  }

 private:
  std::uint32_t HashOf(const std::uint8_t* p) const {
    return (Load32(p) * 2654435761u) >> hash_shift_;
  }

  // Bytes equal at `a` and `b`, up to `limit`.
  std::size_t MatchLength(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) const {
    std::size_t n = 0;
    while (n + 8 <= limit) {
      const std::uint64_t diff = Load64(a + n) ^ Load64(b + n);
      if (diff != 0) return n + static_cast<std::size_t>(std::countr_zero(diff) >> 3);
      n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t nice_;
  std::size_t inserted_ = 0;
  int hash_shift_;
  std::uint32_t head_[std::size_t{1} << kMaxHashBits];
  std::uint32_t prev_[kWindowSize];
};

// One parsed item: a literal (length 0) or a match, with the symbol that codes it.
struct Item {
  std::uint32_t length;
  std::uint16_t distance;
  std::uint16_t symbol;
};

inline std::uint32_t HighBit(std::uint32_t v) {
  return static_cast<std::uint32_t>(31 - std::countl_zero(v));
}

inline Item LiteralItem(std::uint8_t byte) { return Item{0, 0, byte}; }

inline Item MatchItem(std::uint32_t length, std::uint32_t distance) {
  const std::uint32_t symbol =
      256 + (HighBit(distance) << 4) + std::min<std::uint32_t>(length - 3, 15);
  return Item{length, static_cast<std::uint16_t>(distance), static_cast<std::uint16_t>(symbol)};
}

// Writes bits most significant first into 16-bit little-endian words. A word's place in the
// stream is reserved when the decoder would load it: two words ahead at a block's start, then
// one more each time a bit enters a new word. Extra length bytes go at the current end.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : current_(out), next_(out + 2), out_(out + 4) {}

  void Put(std::uint32_t value, int count) {
    pending_ = (pending_ << count) | value;
    pending_count_ += count;
    if (pending_count_ > 16) {
      StoreWord(current_, static_cast<std::uint32_t>(pending_ >> (pending_count_ - 16)));
      current_ = next_;
      next_ = out_;
      out_ += 2;
      pending_count_ -= 16;
    }
  }
  void PutByte(std::uint8_t b) { *out_++ = b; }
  void PutU16(std::uint32_t v) {
    StoreWord(out_, v);
    out_ += 2;
  }
  // Writes the reserved words; returns the end of the block's bytes.
  std::uint8_t* Finish() {
    StoreWord(current_, static_cast<std::uint32_t>(pending_ << (16 - pending_count_)));
    StoreWord(next_, 0);
    return out_;
  }

 private:
  static void StoreWord(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  }

  std::uint8_t* current_;
  std::uint8_t* next_;
  std::uint8_t* out_;
  std::uint64_t pending_ = 0;
  int pending_count_ = 0;
};

// Appends one block: its table, its items, and the end-of-data symbol when `last`.
// `frequencies` counts the items' symbols.
void EmitBlock(const Item* items, std::size_t item_count, bool last,
               std::uint32_t (&frequencies)[kSymbolCount], std::vector<std::uint8_t>* output) {
  if (last) ++frequencies[kEndOfData];
  std::uint8_t lengths[kSymbolCount];
  std::uint16_t codes[kSymbolCount];
  BuildCodeLengths(frequencies, lengths);
  BuildCanonicalCodes(lengths, codes);

  // Exact bound: table, two reserved words, every code and distance bit (a match symbol names
  // its distance's bit count), at most 7 extra bytes per long match.
  std::size_t bits = 0;
  std::size_t extra_bytes = 0;
  for (std::uint32_t s = 0; s < kSymbolCount; ++s) {
    bits += std::size_t{frequencies[s]} * lengths[s];
    if (s > kEndOfData) {
      bits += std::size_t{frequencies[s]} * ((s - 256) >> 4);
      if ((s & 15) == 15) extra_bytes += std::size_t{7} * frequencies[s];
    }
  }
  const std::size_t start = output->size();
  output->resize(start + kTableBytes + 4 + bits / 8 + 2 + extra_bytes);
  std::uint8_t* const block = output->data() + start;
  for (std::size_t i = 0; i < kTableBytes; ++i) {
    block[i] = static_cast<std::uint8_t>(lengths[2 * i] | (lengths[2 * i + 1] << 4));
  }

  BitWriter writer(block + kTableBytes);
  for (std::size_t i = 0; i < item_count; ++i) {
    const Item& item = items[i];
    const std::uint32_t symbol = item.symbol;
    writer.Put(codes[symbol], lengths[symbol]);
    if (item.length == 0) continue;
    const std::uint32_t excess = item.length - 3;
    if (excess >= 15) {
      if (excess - 15 < 255) {
        writer.PutByte(static_cast<std::uint8_t>(excess - 15));
      } else {
        writer.PutByte(255);
        if (excess <= 0xFFFF) {
          writer.PutU16(excess);
        } else {
          writer.PutU16(0);
          writer.PutU16(excess & 0xFFFF);
          writer.PutU16(excess >> 16);
        }
      }
    }
    const std::uint32_t high = (symbol - 256) >> 4;
    if (high != 0) writer.Put(item.distance - (1u << high), static_cast<int>(high));
  }
  if (last) writer.Put(codes[kEndOfData], lengths[kEndOfData]);
  const std::uint8_t* const end = writer.Finish();
  output->resize(start + static_cast<std::size_t>(end - block));
}

}  // namespace

void EncodeXpressHuffman(std::span<const std::uint8_t> input, std::vector<std::uint8_t>* output,
                         XpressLevel level) {
  const LevelParams& params = level == XpressLevel::kFast ? kFastParams : kDefaultParams;
  const std::uint8_t* const data = input.data();
  const std::size_t size = input.size();
  auto finder = std::make_unique<MatchFinder>(data, size, params.nice);
  // A block holds at most one item per byte.
  const auto items = std::make_unique_for_overwrite<Item[]>(std::min(size, kBlockOutputSize));

  std::size_t position = 0;
  do {
    // Items start before block_end; the last match may run past it into the next block.
    const std::size_t block_end = position + kBlockOutputSize;
    std::size_t count = 0;
    std::uint32_t frequencies[kSymbolCount] = {};
    const auto add = [&](Item item) {
      ++frequencies[item.symbol];
      items[count++] = item;
    };
    while (position < size && position < block_end) {
      Match match = finder->Find(position, params.depth);
      if (match.length < kMinMatch) {
        add(LiteralItem(data[position]));
        ++position;
        continue;
      }
      // Lazy evaluation: a longer match one byte later wins over this one.
      while (match.length < params.lazy && position + 1 < block_end) {
        Match next = finder->Find(position + 1,
                                  match.length >= params.good ? params.depth / 4 : params.depth);
        if (next.length <= match.length) break;
        add(LiteralItem(data[position]));
        ++position;
        match = next;
      }
      add(MatchItem(match.length, match.distance));
      const std::size_t match_end = position + match.length;
      if (match.length > params.insert_all) finder->SkipTo(match_end - 16);
      finder->InsertUpTo(match_end);
      position = match_end;
    }
    EmitBlock(items.get(), count, position >= size, frequencies, output);
  } while (position < size);
}

}  // namespace platform::xpress
