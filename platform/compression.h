// The Windows compression interface (Compression API) in buffer mode, for XPRESS Huffman.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error.h"

namespace platform {

// Algorithm number of XPRESS Huffman (COMPRESS_ALGORITHM_XPRESS_HUFF); buffer mode, no flag bits.
inline constexpr std::uint32_t kCompressAlgorithmXpressHuff = 4;

// Windows codes the compression calls report.
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;      // output too small; size set
inline constexpr std::uint32_t kErrorBadCompressionBuffer = 605;    // corrupt compressed data
inline constexpr std::uint32_t kErrorUnsupportedCompression = 618;  // unknown algorithm

// Largest input one Compress call takes and largest output one Decompress call makes: 64 MiB.
inline constexpr std::size_t kMaxCompressionInput = std::size_t{64} * 1024 * 1024;

// One compressor handle (CreateCompressor ... CloseCompressor; destroying it closes it).
// Not thread-safe: one thread uses a handle at a time.
class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses all of `input` (1 byte to kMaxCompressionInput) into `output` in buffer-mode
  // format. On success `*compressed_size` is the number of bytes written. When `output` is empty
  // or too small, fails with kErrorInsufficientBuffer and sets `*compressed_size` to a size with
  // which a call with the same input succeeds: POSIX the exact size it produces, Windows the size
  // that guarantees success (in buffer mode at least the input's). Empty or oversized input fails
  // with kErrorInvalidParameter.
  [[nodiscard]] virtual bool Compress(std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output,
                                      std::size_t* compressed_size, Error* error) = 0;
};

// One decompressor handle (CreateDecompressor ... CloseDecompressor; destroying it closes it).
// Not thread-safe: one thread uses a handle at a time.
class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // Decompresses one buffer-mode stream. On success `*decompressed_size` is the original size the
  // stream records (at most kMaxCompressionInput) and exactly that many bytes of `output` were
  // written. When `output` is smaller than the original size, fails with kErrorInsufficientBuffer
  // and sets `*decompressed_size` to the original size. Corrupt or truncated input fails with
  // kErrorBadCompressionBuffer; the output's contents are then unspecified.
  [[nodiscard]] virtual bool Decompress(std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output,
                                        std::size_t* decompressed_size, Error* error) = 0;
};

// Creates handles. Thread-safe.
class CompressionService {
 public:
  virtual ~CompressionService() = default;
  // Null and `error` filled when the algorithm is not supported (kErrorUnsupportedCompression)
  // or the platform cannot create the handle.
  [[nodiscard]] virtual std::unique_ptr<Compressor> CreateCompressor(std::uint32_t algorithm,
                                                                     Error* error) = 0;
  [[nodiscard]] virtual std::unique_ptr<Decompressor> CreateDecompressor(std::uint32_t algorithm,
                                                                         Error* error) = 0;
};

// The process's real service (static lifetime).
CompressionService& SystemCompression();

}  // namespace platform
