// The Compression API's buffer-mode container around XPRESS Huffman streams.
//
// Layout (little-endian): a 24-byte header of the signature 0A 51 E5 C0, u16 header size 24,
// u8 check (low byte of the CRC-32 of header bytes 0-5 and 7-23), u8 algorithm 4, u64 original
// size, u64 block size; then per block of `block size` original bytes (the last may be shorter)
// a u32 stored size and the block's bytes. A block whose stored size equals its original size is
// stored as is; any other block is one complete XPRESS Huffman stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::xpress {

inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::uint64_t kMaxFrameBlockSize = std::uint64_t{64} * 1024 * 1024;

// CRC-32 with the zlib polynomial (reflected 0xEDB88320, initial and final value 0xFFFFFFFF).
std::uint32_t Crc32(std::span<const std::uint8_t> data);

// The framed form of `input` (1 byte to kMaxFrameBlockSize): one block, compressed when that is
// strictly shorter, else stored. The header's block size is the input's size, as Windows writes
// it for a single block; readers take any block size from 1 to kMaxFrameBlockSize.
std::vector<std::uint8_t> FrameCompress(std::span<const std::uint8_t> input);

enum class FrameStatus {
  kOk,
  kCorrupt,         // not a well-formed frame, or a block that does not decode
  kOutputTooSmall,  // the header's original size exceeds the output
};

// Reads the header only: the original size the frame records. False unless the header is valid
// (signature, size, check, algorithm 4, original size <= kMaxFrameBlockSize, block size 1 to
// kMaxFrameBlockSize).
[[nodiscard]] bool ReadFrameOriginalSize(std::span<const std::uint8_t> input,
                                         std::uint64_t* original_size);

// Decodes a whole frame into the start of `output`; `*original_size` is set whenever the header
// is valid. Trailing bytes after the last block are corrupt input.
[[nodiscard]] FrameStatus FrameDecompress(std::span<const std::uint8_t> input,
                                          std::span<std::uint8_t> output,
                                          std::uint64_t* original_size);

}  // namespace platform::xpress
