// The compression interface implemented with our own XPRESS Huffman codec and buffer-mode framing.
#pragma once

#include "platform/compression.h"

namespace platform::xpress {

// Produces and accepts the same buffer-mode data as the Windows implementation (static lifetime).
CompressionService& XpressCompressionService();

}  // namespace platform::xpress
