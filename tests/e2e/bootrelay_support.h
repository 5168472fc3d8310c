// What the Bootrelay end-to-end tests share: update lists for a release, bounded waits for the
// second stage, and the events of a diagnostic log (starting programs is in spawn.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/fake_hashes.h"
#include "tests/e2e/spawn.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr platform::FileTime kProgramTime = 133'700'000'000'000'000;
inline constexpr std::string_view kTrailer = "#\n# - Normal End -------------------\n#\n";

// One line of the files list for `content` under `path`.
inline std::string FilesLine(std::string_view content, std::string_view path,
                             platform::FileTime time = kProgramTime) {
  return platform::testing::Sha256Of(content) + "," + std::to_string(content.size()) + ",1.1.0," +
         std::to_string(time) + "," + std::string(path) + "\n";
}

// The header list for `files` naming `count` entries.
inline std::string HeaderFor(std::string_view files, int count) {
  return "Main," + std::to_string(count) + "," + platform::testing::Sha256Of(files) + "\r\n";
}

// Waits (bounded) until `path` exists; the second stage runs on its own after Bootrelay exits.
inline bool AppearsWithin(const fs::path& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// "L,M,F,S,C" of every R line of a diagnostic log.
inline std::vector<std::string> EventsOf(const std::string& log) {
  std::vector<std::string> events;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("R,")) events.push_back(line.substr(line.find(',', 2) + 1));
  }
  return events;
}

// Whether a ".part" file is left anywhere below `folder`.
inline bool PartFilesLeft(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".part") return true;
  }
  return false;
}

}  // namespace e2e
