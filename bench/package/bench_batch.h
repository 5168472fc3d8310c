// A batch of log files on disk, as the uploader packs it, for the package benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/log_text.h"
#include "logferry/package/package.h"

namespace bench {

inline constexpr std::size_t kBatchSize = std::size_t{48} << 20;  // one full batch
inline constexpr std::size_t kBatchFileCount = 12;

// Writes `total` bytes of log text as `count` files "Torvane_<n>.trl" into `folder`.
inline void WriteLogFiles(const std::filesystem::path& folder, std::size_t total, std::size_t count,
                          std::vector<std::vector<std::uint8_t>>* contents = nullptr) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = total / count + (i + 1 == count ? total % count : 0);
    const std::string text = MakeLogText(size, 20251216 + i);
    std::ofstream(folder / ("Torvane_" + std::to_string(i) + ".trl"), std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    if (contents != nullptr) contents->emplace_back(text.begin(), text.end());
  }
}

// The inputs for every "*.trl" file of `folder`, in name order.
inline std::vector<logferry::PackageInput> LogInputs(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".trl") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<logferry::PackageInput> inputs;
  for (const auto& file : files) {
    const std::string name = "Common/TRL/" + file.filename().string();
    inputs.push_back({file, std::u16string(name.begin(), name.end()), logferry::kSourceProductLog});
  }
  return inputs;
}

// The batch in a temporary folder (removed at exit), with the real platform services.
class BatchFiles {
 public:
  BatchFiles(std::size_t total, std::size_t count) {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() /
              ("tvlog-bench-" + std::to_string(random()) + std::to_string(random()));
    if (!std::filesystem::create_directory(folder_)) std::abort();
    WriteLogFiles(folder_, total, count, &contents_);
    inputs_ = LogInputs(folder_);
  }
  ~BatchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  logferry::PackageServices services() {
    return {platform::SystemFileSystem(), platform::SystemHashProvider(),
            platform::SystemCompression(), platform::SystemClock()};
  }
  const std::vector<logferry::PackageInput>& inputs() const { return inputs_; }
  const std::vector<std::vector<std::uint8_t>>& contents() const { return contents_; }
  std::filesystem::path package_path() const { return folder_ / "batch.tvlog"; }

 private:
  std::filesystem::path folder_;
  std::vector<std::vector<std::uint8_t>> contents_;
  std::vector<logferry::PackageInput> inputs_;
};

}  // namespace bench
