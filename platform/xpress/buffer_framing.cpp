/*
 * Builds and parses the framed form of XPRESS Huffman data, with a table-driven CRC-32 guarding
 * the header. Writing fills the header first, appends the encoded block behind a reserved size
 * field, and patches that field once the block's final length is known. Reading validates the
 * header before using its sizes, then walks the blocks until the recorded original size is
 * reached. The CRC covers header bytes only, so damage in a stored block's data goes unnoticed
 * here.
 */
#include "platform/xpress/buffer_framing.h"

#include <array>

#include "platform/xpress/xpress_huffman.h"

namespace platform::xpress {
namespace {

constexpr std::uint8_t kSignature[4] = {0x0A, 0x51, 0xE5, 0xC0};
constexpr std::uint8_t kAlgorithmXpressHuffman = 4;
constexpr std::size_t kCheckOffset = 6;

// Each entry is the CRC register after shifting out one byte bit by bit. For i = 128, seven shifts
// leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Works on the raw register, without the initial or final inversion, so calls can be chained over
// separate ranges; callers pass 0xFFFFFFFF first and invert the last result.
std::uint32_t CrcUpdate(std::uint32_t crc, std::span<const std::uint8_t> data) {
  for (const std::uint8_t b : data) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

// The check byte covers the header without itself.
std::uint8_t HeaderCheck(const std::uint8_t* header) {
  std::uint32_t crc = 0xFFFFFFFFu;
  crc = CrcUpdate(crc, {header, kCheckOffset});
  crc = CrcUpdate(crc, {header + kCheckOffset + 1, kFrameHeaderSize - kCheckOffset - 1});
  return static_cast<std::uint8_t>(~crc & 0xFF);
}

// Lowest byte first: 24 in two bytes becomes 18 00. `bytes` may be at most 8.
void PutLe(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t GetLe(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  return ~CrcUpdate(0xFFFFFFFFu, data);
}

std::vector<std::uint8_t> FrameCompress(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> frame(kFrameHeaderSize + 4);
  std::uint8_t* header = frame.data();
  std::copy(std::begin(kSignature), std::end(kSignature), header);
  PutLe(header + 4, kFrameHeaderSize, 2);
  header[7] = kAlgorithmXpressHuffman;
  PutLe(header + 8, input.size(), 8);
  // One block holds the whole input; Windows writes that block's size here, not the 64 MiB it
  // could hold, and so do we, so our frames look like its own.
  PutLe(header + 16, input.size(), 8);
  // Must come after all other header fields are set, since the check covers them. It also precedes
  // the encoder, whose appending may reallocate `frame` and leave `header` dangling.
  header[kCheckOffset] = HeaderCheck(header);

  EncodeXpressHuffman(input, &frame);
  std::size_t block_size = frame.size() - kFrameHeaderSize - 4;
  // A tie must be stored too: a 100-byte stream for 100 input bytes would be copied out undecoded
  // by the reader.
  if (block_size >= input.size()) {
    // Not smaller: store the block; equal sizes mark it as stored.
    frame.resize(kFrameHeaderSize + 4);
    frame.insert(frame.end(), input.begin(), input.end());
    block_size = input.size();
  }
  PutLe(frame.data() + kFrameHeaderSize, block_size, 4);
  return frame;
}

bool ReadFrameOriginalSize(std::span<const std::uint8_t> input, std::uint64_t* original_size) {
  // Guards all the fixed-offset reads below.
  if (input.size() < kFrameHeaderSize) return false;
  const std::uint8_t* header = input.data();
  if (!std::equal(std::begin(kSignature), std::end(kSignature), header)) return false;
  if (GetLe(header + 4, 2) != kFrameHeaderSize) return false;
  if (header[kCheckOffset] != HeaderCheck(header)) return false;
  if (header[7] != kAlgorithmXpressHuffman) return false;
  const std::uint64_t size = GetLe(header + 8, 8);
  const std::uint64_t block_size = GetLe(header + 16, 8);
  // A zero block size would keep the decoding loop from ever advancing.
  if (size > kMaxFrameBlockSize || block_size == 0 || block_size > kMaxFrameBlockSize) {
    return false;
  }
  *original_size = size;
  return true;
}

FrameStatus FrameDecompress(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            std::uint64_t* original_size) {
  std::uint64_t size = 0;
  if (!ReadFrameOriginalSize(input, &size)) return FrameStatus::kCorrupt;
  *original_size = size;
  // `*original_size` is already set here, so the caller can learn the size needed and retry.
  if (size > output.size()) return FrameStatus::kOutputTooSmall;
  const std::uint64_t block_size = GetLe(input.data() + 16, 8);

  XpressDecoder decoder;
  std::span<const std::uint8_t> rest = input.subspan(kFrameHeaderSize);
  std::uint64_t done = 0;
  while (done < size) {
    // The last block takes what remains: size 150 with block size 64 gives 64, 64 and 22.
    const std::size_t block_original = static_cast<std::size_t>(std::min(block_size, size - done));
    if (rest.size() < 4) return FrameStatus::kCorrupt;
    const std::uint64_t stored = GetLe(rest.data(), 4);
    rest = rest.subspan(4);
    if (stored > rest.size()) return FrameStatus::kCorrupt;
    const auto block = rest.first(static_cast<std::size_t>(stored));
    const auto target = output.subspan(static_cast<std::size_t>(done), block_original);
    if (stored == block_original) {
      std::copy(block.begin(), block.end(), target.begin());
    } else if (!decoder.Decode(block, target)) {
      return FrameStatus::kCorrupt;
    }
    rest = rest.subspan(static_cast<std::size_t>(stored));
    done += block_original;
  }
  // An original size of 0 skips the loop, so such a frame must end right after its header.
  return rest.empty() ? FrameStatus::kOk : FrameStatus::kCorrupt;
}

}  // namespace platform::xpress
