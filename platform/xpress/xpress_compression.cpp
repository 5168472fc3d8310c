/*
 * Adapts the frame functions to the compression interface, turning their results into error codes
 * and sizes. Callers typically ask twice: a first call with too little room fails but reports the
 * size needed, and a second one with enough room gets the data. The compressor keeps its last
 * frame between such calls, while the decompressor holds no state and decodes anew.
 */
#include "platform/xpress/xpress_compression.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/xpress/buffer_framing.h"

namespace platform::xpress {
namespace {

constexpr std::string_view kInsufficientBufferText =
    "The data area passed to a system call is too small.";

// A fast fingerprint of the input, so that the size query and the call that follows it with the
// same, unchanged buffer compress only once.
std::uint64_t Fingerprint(std::span<const std::uint8_t> data) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  // The size seeds the first lane, so inputs that differ only in length start out differently.
  std::uint64_t lanes[4] = {data.size(), 0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                            0xA4093822299F31D0ull};
  std::size_t i = 0;
  // Whole 32-byte steps feed the four lanes, and the rest goes byte by byte below: of 70 bytes, 64
  // take two steps and 6 the tail loop.
  for (; i + 32 <= data.size(); i += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t v;
      std::memcpy(&v, data.data() + i + 8 * lane, 8);
      lanes[lane] = (lanes[lane] ^ v) * kMultiplier;
      // A multiplication carries changes only upwards, so the shift brings high bits back down for
      // the next round.
      lanes[lane] ^= lanes[lane] >> 29;
    }
  }
  std::uint64_t h = lanes[0] ^ (lanes[1] * 3) ^ (lanes[2] * 5) ^ (lanes[3] * 7);
  for (; i < data.size(); ++i) h = (h ^ data[i]) * kMultiplier;
  return h ^ (h >> 32);
}

// Compress writes the cache members, so one object must not serve two threads at once.
class XpressCompressor final : public Compressor {
 public:
  bool Compress(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                std::size_t* compressed_size, Error* error) override {
    if (input.empty() || input.size() > kMaxCompressionInput) {
      return FailCall(error, "Compress", kErrorInvalidParameter,
                      "The input must hold 1 byte to 64 MiB.");
    }
    const std::uint64_t fingerprint = Fingerprint(input);
    // Address and size alone would miss a buffer rewritten in place, hence the fingerprint. The
    // stored pointer is only compared, never read through, so the caller may free the buffer.
    if (!(has_cached_ && cached_data_ == input.data() && cached_size_ == input.size() &&
          cached_fingerprint_ == fingerprint)) {
      // The key is set only after FrameCompress returns; if it throws, the old frame and its old
      // key still match.
      cached_ = FrameCompress(input);
      has_cached_ = true;
      cached_data_ = input.data();
      cached_size_ = input.size();
      cached_fingerprint_ = fingerprint;
    }
    *compressed_size = cached_.size();
    // The size is already reported here, so an empty output serves as the size query, and the
    // cached frame stays for the next call.
    if (output.size() < cached_.size()) {
      return FailCall(error, "Compress", kErrorInsufficientBuffer, kInsufficientBufferText);
    }
    std::copy(cached_.begin(), cached_.end(), output.begin());
    return true;
  }

 private:
  std::vector<std::uint8_t> cached_;
  bool has_cached_ = false;
  const std::uint8_t* cached_data_ = nullptr;
  std::size_t cached_size_ = 0;
  std::uint64_t cached_fingerprint_ = 0;
};

class XpressDecompressor final : public Decompressor {
 public:
  bool Decompress(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                  std::size_t* decompressed_size, Error* error) override {
    // Sizes over 64 MiB are refused as corrupt by the framing, so narrowing this to std::size_t
    // loses nothing.
    std::uint64_t original_size = 0;
    switch (FrameDecompress(input, output, &original_size)) {
      case FrameStatus::kOk:
        *decompressed_size = static_cast<std::size_t>(original_size);
        return true;
      case FrameStatus::kOutputTooSmall:
        *decompressed_size = static_cast<std::size_t>(original_size);
        return FailCall(error, "Decompress", kErrorInsufficientBuffer, kInsufficientBufferText);
      // Leaves the switch for the shared failure below, which reports a size of 0 because no size
      // in a corrupt frame can be relied on.
      case FrameStatus::kCorrupt:
        break;
    }
    *decompressed_size = 0;
    return FailCall(error, "Decompress", kErrorBadCompressionBuffer,
                    "The specified buffer contains ill-formed data.");
  }
};

constexpr std::string_view kUnsupportedText = "The specified compression format is unsupported.";

// Holds no state: each successful call makes a new object, so compressors never share a cached
// frame.
class XpressService final : public CompressionService {
 public:
  std::unique_ptr<Compressor> CreateCompressor(std::uint32_t algorithm, Error* error) override {
    if (algorithm != kCompressAlgorithmXpressHuff) {
      FailCall(error, "CreateCompressor", kErrorUnsupportedCompression, kUnsupportedText);
      return nullptr;
    }
    return std::make_unique<XpressCompressor>();
  }
  std::unique_ptr<Decompressor> CreateDecompressor(std::uint32_t algorithm,
                                                   Error* error) override {
    if (algorithm != kCompressAlgorithmXpressHuff) {
      FailCall(error, "CreateDecompressor", kErrorUnsupportedCompression, kUnsupportedText);
      return nullptr;
    }
    return std::make_unique<XpressDecompressor>();
  }
};

}  // namespace

CompressionService& XpressCompressionService() {
  // Built on the first call, which C++ makes thread-safe, so other static initializers may use it
  // too.
  static XpressService service;
  return service;
}

}  // namespace platform::xpress
