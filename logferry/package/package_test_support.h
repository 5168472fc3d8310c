// Shared helpers of the package tests: a temporary folder, file helpers and the compression
// fakes (platform/testing).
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
#include "platform/testing/fake_compression.h"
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

using platform::testing::NoCompression;
using platform::testing::ScriptedCompression;

}  // namespace logferry::test
