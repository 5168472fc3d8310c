// Input: byte 0 selects the mode, bytes 1-3 an output size (bare mode), the rest is the stream.
// Whatever decodes must encode and decode back to the same bytes, and the decoder's fast path
// must agree with its checked path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/xpress/buffer_framing.h"
#include "platform/xpress/xpress_huffman.h"

namespace {

constexpr std::size_t kMaxOutput = std::size_t{2} << 20;
constexpr std::size_t kMaxRoundTrip = std::size_t{64} << 10;

void CheckRoundTrip(std::span<const std::uint8_t> original) {
  if (original.size() > kMaxRoundTrip) return;
  std::vector<std::uint8_t> stream;
  platform::xpress::EncodeXpressHuffman(original, &stream);
  std::vector<std::uint8_t> again(original.size());
  if (!platform::xpress::DecodeXpressHuffman(stream, again) ||
      !std::equal(again.begin(), again.end(), original.begin())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::span<const std::uint8_t> stream(data + 4, size - 4);
  if ((data[0] & 1) == 0) {
    const std::size_t output_size =
        (data[1] | (std::size_t{data[2]} << 8) | (std::size_t{data[3]} << 16)) % (kMaxOutput + 1);
    std::vector<std::uint8_t> output(output_size);
    const bool ok = platform::xpress::DecodeXpressHuffman(stream, output);
    // The fast path must agree with the checked one, in the verdict and in every byte.
    std::vector<std::uint8_t> checked(output_size);
    if (ok != platform::xpress::internal::DecodeXpressHuffmanChecked(stream, checked) ||
        (ok && checked != output)) {
      std::abort();
    }
    if (ok) CheckRoundTrip(output);
  } else {
    std::uint64_t original_size = 0;
    if (!platform::xpress::ReadFrameOriginalSize(stream, &original_size) ||
        original_size > kMaxOutput) {
      return 0;
    }
    std::vector<std::uint8_t> output(static_cast<std::size_t>(original_size));
    if (platform::xpress::FrameDecompress(stream, output, &original_size) ==
        platform::xpress::FrameStatus::kOk) {
      CheckRoundTrip(output);
    }
  }
  return 0;
}
