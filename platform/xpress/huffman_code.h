// Length-limited canonical Huffman codes for the encoder.
#pragma once

#include <cstdint>

#include "platform/xpress/xpress_format.h"

namespace platform::xpress {

// Code lengths (at most kMaxCodeLength) for the symbol frequencies. The code is always complete:
// when fewer than two symbols occur, unused symbols get length 1 so that every bit pattern decodes.
void BuildCodeLengths(const std::uint32_t (&frequencies)[kSymbolCount],
                      std::uint8_t (&lengths)[kSymbolCount]);

// Canonical codes for the lengths: ordered by length, then by symbol value.
void BuildCanonicalCodes(const std::uint8_t (&lengths)[kSymbolCount],
                         std::uint16_t (&codes)[kSymbolCount]);

}  // namespace platform::xpress
