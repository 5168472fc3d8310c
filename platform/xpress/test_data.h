// Inputs for the codec tests: the Windows-made vectors and generated text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace platform::xpress::test {

inline std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The folder of the Windows-made vectors, in the shared data the build names (TV_SHARED_DIR).
inline std::filesystem::path VectorFolder() {
  return std::filesystem::path(TV_SHARED_DIR) / "testdata" / "xpress-huffman";
}

// Success when the folder holds the vectors. A test that needs them fails without them, saying
// why: passing without checking the codec against Windows would hide a broken build setup.
inline ::testing::AssertionResult VectorsPresent(const std::filesystem::path& folder) {
  if (std::filesystem::is_directory(folder / "compressed") &&
      std::filesystem::is_directory(folder / "decompressed")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the shared test vectors are absent: " << folder
         << " holds no compressed/ and decompressed/ folders; configure the build with "
            "-DTV_SHARED_DIR=<the folder that holds testdata/>";
}

struct VectorPair {
  std::string name;
  std::vector<std::uint8_t> compressed;  // bare stream made on Windows
  std::vector<std::uint8_t> original;
};

inline std::vector<VectorPair> LoadVectors(const std::filesystem::path& folder) {
  std::vector<VectorPair> pairs;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "compressed")) {
    if (entry.path().extension() != ".lzhuff") continue;
    const std::string name = entry.path().stem().string();
    pairs.push_back(
        {name, ReadAll(entry.path()), ReadAll(folder / "decompressed" / (name + ".decomp"))});
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const VectorPair& a, const VectorPair& b) { return a.name < b.name; });
  return pairs;
}

// Deterministic application-log text of about `size` bytes.
inline std::vector<std::uint8_t> LogText(std::size_t size, unsigned seed) {
  static const char* const kLevels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
  static const char* const kModules[] = {"update", "net.http", "store", "ui.main", "sched"};
  static const char* const kMessages[] = {"request finished", "cache miss for key",
                                          "retrying after", "opened file C:\\Torvane\\TRL\\race_",
                                          "queue length"};
  std::mt19937 random(seed);
  std::string text;
  std::uint64_t ms = 1765843200123;
  while (text.size() < size) {
    ms += random() % 5000;
    text += "2025-12-16 " + std::to_string(ms % 86400000 / 3600000) + ":" +
            std::to_string(ms % 3600000 / 60000) + ":" + std::to_string(ms % 60000 / 1000) + "." +
            std::to_string(ms % 1000) + " [" + kLevels[random() % 4] + "] " +
            kModules[random() % 5] + ": " + kMessages[random() % 5] + " " +
            std::to_string(random() % 100000) + "\n";
    if (random() % 7 == 0) {
      text += "R," + std::to_string(ms) + ",2,26," + std::to_string(random() % 30) + ",1,0\n";
    }
  }
  text.resize(size);
  return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace platform::xpress::test
