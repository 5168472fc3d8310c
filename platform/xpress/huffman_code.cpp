#include "platform/xpress/huffman_code.h"

#include <algorithm>
#include <cstring>

namespace platform::xpress {

void BuildCodeLengths(const std::uint32_t (&frequencies)[kSymbolCount],
                      std::uint8_t (&lengths)[kSymbolCount]) {
  std::memset(lengths, 0, sizeof lengths);
  std::uint16_t symbols[kSymbolCount];
  std::uint32_t used = 0;
  for (std::uint32_t s = 0; s < kSymbolCount; ++s) {
    if (frequencies[s] != 0) symbols[used++] = static_cast<std::uint16_t>(s);
  }
  if (used < 2) {
    // A complete code needs two leaves: pair the one symbol with another.
    const std::uint16_t only = used == 1 ? symbols[0] : std::uint16_t{kEndOfData};
    lengths[only] = 1;
    lengths[only == 0 ? 1 : 0] = 1;
    return;
  }
  std::stable_sort(symbols, symbols + used, [&](std::uint16_t a, std::uint16_t b) {
    return frequencies[a] < frequencies[b];
  });

  // Huffman tree by the two-queue method: leaves in ascending weight, internal nodes created in
  // ascending weight. Node i < used is the leaf symbols[i]; internal nodes follow.
  std::uint64_t weight[2 * kSymbolCount];
  std::uint16_t parent[2 * kSymbolCount];
  for (std::uint32_t i = 0; i < used; ++i) weight[i] = frequencies[symbols[i]];
  std::uint32_t next_leaf = 0;
  std::uint32_t next_internal = used;
  std::uint32_t created = used;
  const auto take_smallest = [&]() -> std::uint32_t {
    if (next_leaf < used &&
        (next_internal >= created || weight[next_leaf] <= weight[next_internal])) {
      return next_leaf++;
    }
    return next_internal++;
  };
  for (std::uint32_t i = 0; i + 1 < used; ++i) {
    const std::uint32_t a = take_smallest();
    const std::uint32_t b = take_smallest();
    weight[created] = weight[a] + weight[b];
    parent[a] = static_cast<std::uint16_t>(created);
    parent[b] = static_cast<std::uint16_t>(created);
    ++created;
  }
  // Depths, root first (parents are created after their children).
  std::uint32_t depth[2 * kSymbolCount];
  const std::uint32_t root = created - 1;
  depth[root] = 0;
  for (std::uint32_t node = root; node-- > 0;) depth[node] = depth[parent[node]] + 1;

  // Count leaves per length, folding lengths over the limit into the limit, then restore the
  // Kraft equality by lengthening the deepest codes that are still shorter than the limit.
  std::uint32_t count[kMaxCodeLength + 1] = {};
  for (std::uint32_t i = 0; i < used; ++i) {
    ++count[std::min<std::uint32_t>(depth[i], kMaxCodeLength)];
  }
  std::uint32_t kraft = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    kraft += count[length] << (kMaxCodeLength - length);
  }
  while (kraft > (1u << kMaxCodeLength)) {
    --count[kMaxCodeLength];
    for (int length = kMaxCodeLength - 1; length > 0; --length) {
      if (count[length] != 0) {
        --count[length];
        count[length + 1] += 2;
        break;
      }
    }
    --kraft;
  }
  // Shortest codes to the most frequent symbols (the end of the ascending order).
  std::uint32_t i = used;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    for (std::uint32_t n = count[length]; n > 0; --n)
      lengths[symbols[--i]] = static_cast<std::uint8_t>(length);
  }
}

void BuildCanonicalCodes(const std::uint8_t (&lengths)[kSymbolCount],
                         std::uint16_t (&codes)[kSymbolCount]) {
  std::uint32_t count[kMaxCodeLength + 1] = {};
  for (std::uint32_t s = 0; s < kSymbolCount; ++s) ++count[lengths[s]];
  count[0] = 0;
  std::uint32_t next_code[kMaxCodeLength + 1] = {};
  std::uint32_t code = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    code = (code + count[length - 1]) << 1;
    next_code[length] = code;
  }
  for (std::uint32_t s = 0; s < kSymbolCount; ++s) {
    codes[s] = lengths[s] == 0 ? 0 : static_cast<std::uint16_t>(next_code[lengths[s]]++);
  }
}

}  // namespace platform::xpress
