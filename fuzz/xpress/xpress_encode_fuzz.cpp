// Input: any bytes. They, and when byte 0 is odd the rest repeated past 65,536 bytes (so that
// matches run across a table boundary), compress at every level into bare streams that decode to
// exactly themselves on both decoder paths, and frame into at most the input plus the 28 bytes of
// header and block size (a block that does not shrink is stored).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/xpress/buffer_framing.h"
#include "platform/xpress/xpress_huffman.h"

namespace {

using platform::xpress::XpressLevel;

void CheckRoundTrip(std::span<const std::uint8_t> original) {
  std::vector<std::uint8_t> decoded(original.size());
  for (const XpressLevel level : {XpressLevel::kDefault, XpressLevel::kFast}) {
    std::vector<std::uint8_t> stream;
    platform::xpress::EncodeXpressHuffman(original, &stream, level);
    if (!platform::xpress::DecodeXpressHuffman(stream, decoded) ||
        !std::equal(decoded.begin(), decoded.end(), original.begin())) {
      std::abort();
    }
    if (!platform::xpress::internal::DecodeXpressHuffmanChecked(stream, decoded) ||
        !std::equal(decoded.begin(), decoded.end(), original.begin())) {
      std::abort();
    }
  }
  if (original.empty()) return;  // a frame holds 1 byte or more
  const auto frame = platform::xpress::FrameCompress(original);
  std::uint64_t original_size = 0;
  if (frame.size() > original.size() + platform::xpress::kFrameHeaderSize + 4 ||
      platform::xpress::FrameDecompress(frame, decoded, &original_size) !=
          platform::xpress::FrameStatus::kOk ||
      original_size != original.size() ||
      !std::equal(decoded.begin(), decoded.end(), original.begin())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  CheckRoundTrip(input);
  // An odd byte 0: the rest, repeated to just over one table's 65,536 bytes.
  if (size < 2 || (data[0] & 1) == 0) return 0;
  const std::span<const std::uint8_t> rest = input.subspan(1);
  const std::size_t tiled_size = 65536 + std::size_t{data[0]} * 256;
  std::vector<std::uint8_t> tiled;
  tiled.reserve(tiled_size + rest.size());
  while (tiled.size() < tiled_size) tiled.insert(tiled.end(), rest.begin(), rest.end());
  CheckRoundTrip(tiled);
  return 0;
}
