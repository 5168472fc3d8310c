#include "platform/compression.h"
#include "platform/xpress/xpress_compression.h"

namespace platform {

// No system codec writes buffer-mode XPRESS Huffman here; our own codec does.
CompressionService& SystemCompression() { return xpress::XpressCompressionService(); }

}  // namespace platform
