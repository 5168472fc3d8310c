// Shared helpers of the package tests: a temporary folder, file helpers and compression fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "logferry/package/package_types.h"
#include "platform/testing/temp_folder.h"

namespace logferry::test {

using platform::testing::ReadFile;
using platform::testing::TempFolder;
using platform::testing::WriteFile;

// A file of `size` zero bytes that takes no disk space.
inline bool MakeSparseFile(const std::filesystem::path& path, std::uint64_t size) {
  WriteFile(path, "");
  std::error_code error;
  std::filesystem::resize_file(path, size, error);
  return !error;
}

// "54 56 4c 47" -> the bytes; spaces and line breaks are ignored.
inline std::string HexBytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char c : hex) {
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<char>(high * 16 + value));
      high = -1;
    }
  }
  return out;
}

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

}  // namespace logferry::test
