// Reading a small file whole, for the tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file_system.h"

namespace tools {

// Appends the bytes of `path` to `*text`. False, with "<path>: <reason>" in `*failure`, when it
// cannot be opened or read or holds more than `limit` bytes.
[[nodiscard]] bool ReadWholeFile(platform::FileSystem& files, const std::filesystem::path& path,
                                 std::uint64_t limit, std::string* text, std::string* failure);

}  // namespace tools
