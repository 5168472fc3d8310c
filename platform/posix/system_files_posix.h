// Reading the small text files through which Linux describes itself (/proc, /sys, /etc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::internal {

// The whole file, or nullopt when it cannot be opened or read. Reads at most 64 KiB: these files
// are short, and a larger one is not what the caller expects.
std::optional<std::string> ReadSystemFile(const char* path);

// The file's first line without its line break and surrounding white space.
std::optional<std::string> ReadSystemFileLine(const char* path);

// UTF-16 form of text the system hands out, which is UTF-8 by convention but not by guarantee:
// every byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::u16string Utf16FromSystemText(std::string_view text);

// The value of `key` in an os-release file ("KEY=value", "KEY=\"quoted value\"" with backslash
// escapes, "KEY='single quoted'"); nullopt when the key is absent. A later line wins.
std::optional<std::string> OsReleaseValue(std::string_view file_text, std::string_view key);

}  // namespace platform::internal
