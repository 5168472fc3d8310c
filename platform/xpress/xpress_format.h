// Constants of the LZ77+Huffman stream shared by its encoder and decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::xpress {

inline constexpr int kMaxCodeLength = 15;
inline constexpr std::uint32_t kSymbolCount = 512;       // 256 literals + 256 match symbols
inline constexpr std::uint32_t kEndOfData = 256;         // also "length 3, distance 1"
inline constexpr std::size_t kTableBytes = kSymbolCount / 2;
inline constexpr std::size_t kBlockOutputSize = 65536;   // output covered by one table
inline constexpr std::size_t kMinMatch = 3;
inline constexpr std::size_t kMaxDistance = 65535;

}  // namespace platform::xpress
