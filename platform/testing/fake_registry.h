// Test support: a Registry with scripted values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace platform::testing {

// Holds string values and an optional UBR under one key; enforces the buffer size like the
// registry does.
class FakeRegistry final : public platform::Registry {
 public:
  std::map<std::u16string, std::u16string> strings{{u"ProductName", u"Windows 10 Pro"},
                                                   {u"EditionID", u"Professional"},
                                                   {u"DisplayVersion", u"22H2"},
                                                   {u"CurrentBuildNumber", u"19045"}};
  // Reset it to make the UBR value missing.
  std::optional<std::uint32_t> ubr = 4291;
  std::vector<std::size_t> buffer_sizes;  // of every string read

  bool ReadLocalMachineString(std::u16string_view key_path, std::u16string_view value_name,
                              std::size_t buffer_bytes, std::u16string* value,
                              platform::Error* error) override {
    // Recorded before any check, so failed reads count too and a retry with a larger buffer shows
    // up as a second entry.
    buffer_sizes.push_back(buffer_bytes);
    const auto found = strings.find(std::u16string(value_name));
    // A wrong key and an unknown value name give the same error, so a test that sees it should
    // check both.
    if (key_path != platform::kWindowsVersionKey || found == strings.end()) {
      return platform::Fail(error, platform::kErrorFileNotFound, "RegGetValueW failed");
    }
    // The size is in bytes and includes the terminating null, at 2 bytes per UTF-16 unit: "22H2"
    // needs (4 + 1) * 2 = 10, so a buffer of 10 passes and one of 9 gets kErrorMoreData.
    if ((found->second.size() + 1) * 2 > buffer_bytes) {
      return platform::Fail(error, platform::kErrorMoreData, "RegGetValueW failed");
    }
    *value = found->second;
    return true;
  }
  bool ReadLocalMachineDword(std::u16string_view key_path, std::u16string_view value_name,
                             std::uint32_t* value, platform::Error* error) override {
    // `ubr` is tested last but before it is dereferenced below; UBR is the one number held here,
    // and any other name is not found.
    if (key_path != platform::kWindowsVersionKey || value_name != u"UBR" || !ubr) {
      return platform::Fail(error, platform::kErrorFileNotFound, "RegGetValueW failed");
    }
    *value = *ubr;
    return true;
  }
};

}  // namespace platform::testing
