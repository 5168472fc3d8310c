// Test support: compression services that store everything, or whose handles do what a test
// says.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/compression.h"

namespace platform::testing {

// No compressor or decompressor can be created: every entry is stored. Thread-safe, as the
// service it stands for.
class NoCompression final : public platform::CompressionService {
 public:
  std::unique_ptr<platform::Compressor> CreateCompressor(std::uint32_t,
                                                         platform::Error* error) override {
    ++compressors_requested;
    platform::Fail(error, platform::kErrorUnsupportedCompression, "CreateCompressor failed");
    return nullptr;
  }
  std::unique_ptr<platform::Decompressor> CreateDecompressor(std::uint32_t,
                                                             platform::Error* error) override {
    ++decompressors_requested;
    platform::Fail(error, platform::kErrorUnsupportedCompression, "CreateDecompressor failed");
    return nullptr;
  }
  std::atomic<int> compressors_requested = 0;
  std::atomic<int> decompressors_requested = 0;
};

// Compression whose handles do what a test says. Thread-safe while the script is not changed.
class ScriptedCompression final : public platform::CompressionService {
 public:
  // Size reported by the sizing call (empty output).
  std::size_t reported_size = 0;
  // What the second call produces; `compress_fails` makes it fail.
  std::vector<std::uint8_t> produced;
  bool compress_fails = false;
  // Decompress writes `decompressed` (clipped to the output) and reports its length.
  std::vector<std::uint8_t> decompressed;

  // Counted from every thread that uses the service; the script above is only read.
  std::atomic<int> compressors_created = 0;
  std::atomic<int> compress_calls = 0;
  std::atomic<int> decompressors_created = 0;

  std::unique_ptr<platform::Compressor> CreateCompressor(std::uint32_t algorithm,
                                                         platform::Error*) override {
    if (algorithm != platform::kCompressAlgorithmXpressHuff) return nullptr;
    ++compressors_created;
    return std::make_unique<Handle>(*this);
  }
  std::unique_ptr<platform::Decompressor> CreateDecompressor(std::uint32_t algorithm,
                                                             platform::Error*) override {
    if (algorithm != platform::kCompressAlgorithmXpressHuff) return nullptr;
    ++decompressors_created;
    return std::make_unique<Handle>(*this);
  }

 private:
  class Handle final : public platform::Compressor, public platform::Decompressor {
   public:
    explicit Handle(ScriptedCompression& owner) : owner_(owner) {}
    bool Compress(std::span<const std::uint8_t>, std::span<std::uint8_t> output,
                  std::size_t* compressed_size, platform::Error*) override {
      ++owner_.compress_calls;
      if (output.empty()) {
        *compressed_size = owner_.reported_size;
        return false;
      }
      if (owner_.compress_fails || owner_.produced.size() > output.size()) return false;
      std::copy(owner_.produced.begin(), owner_.produced.end(), output.begin());
      *compressed_size = owner_.produced.size();
      return true;
    }
    bool Decompress(std::span<const std::uint8_t>, std::span<std::uint8_t> output,
                    std::size_t* decompressed_size, platform::Error*) override {
      const std::size_t n = std::min(output.size(), owner_.decompressed.size());
      std::copy_n(owner_.decompressed.begin(), n, output.begin());
      *decompressed_size = owner_.decompressed.size();
      return owner_.decompressed.size() <= output.size();
    }

   private:
    ScriptedCompression& owner_;
  };
};

}  // namespace platform::testing
