// Reading and writing a small file whole, for the tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace tools {

// Appends the bytes of `path` to `*text`. False, with "<path>: <reason>" in `*failure`, when it
// cannot be opened or read or holds more than `limit` bytes.
[[nodiscard]] bool ReadWholeFile(platform::FileSystem& files, const std::filesystem::path& path,
                                 std::uint64_t limit, std::string* text, std::string* failure);

// Creates `path` (it must not exist; a link there counts as existing and is not followed),
// writes `text`, flushes and closes it. False with the failed call's error.
[[nodiscard]] bool WriteNewFile(platform::FileSystem& files, const std::filesystem::path& path,
                                std::string_view text, platform::Error* error);

}  // namespace tools
