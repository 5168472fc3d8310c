// The one conversion point between the programs' UTF-16 text and the UTF-8 they store and send.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Strict UTF-16 to UTF-8: an unpaired surrogate makes the whole text invalid (nullopt).
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

// Appends the UTF-8 form of `text` to `out`; on invalid UTF-16 appends nothing and returns false.
bool AppendUtf16AsUtf8(std::u16string_view text, std::string& out);

// Strict UTF-8 to UTF-16: overlong forms, surrogate code points, values above U+10FFFF and
// truncated sequences make the whole text invalid (nullopt).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// ASCII text widened character by character (bytes above 0x7F are widened as they are).
std::u16string WidenAscii(std::string_view text);

// The inverse of WidenAscii: every code unit up to U+00FF as the one byte of that value (the
// classic locale's single-byte conversion). nullopt when a unit is above U+00FF.
std::optional<std::string> NarrowToSingleBytes(std::u16string_view text);

// A path's native form as UTF-16 (Windows keeps UTF-16; POSIX paths are taken as UTF-8). nullopt
// when the path is not valid text.
std::optional<std::u16string> PathToUtf16(const std::filesystem::path& path);
std::optional<std::filesystem::path> PathFromUtf16(std::u16string_view text);

// A path as UTF-8 text for messages: POSIX bytes as they are, Windows UTF-16 converted with each
// unpaired surrogate replaced by U+FFFD. Never use it to open a file.
[[nodiscard]] std::string PathToDisplayText(const std::filesystem::path& path);

// `text` without its trailing spaces, tabs, CR and LF (empty when it holds nothing else).
[[nodiscard]] std::string_view TrimTrailingWhiteSpace(std::string_view text);
// `text` without its leading and trailing spaces, tabs, CR and LF.
[[nodiscard]] std::string_view TrimWhiteSpace(std::string_view text);

// `text` made fit for one line of valid UTF-16 on a console: control characters (CR and LF
// included) become spaces, unpaired surrogates become U+FFFD.
[[nodiscard]] std::u16string OneDisplayLine(std::u16string_view text);

// ASCII letters compared without regard to case; every other byte must be equal (so UTF-8 text
// is compared byte for byte outside ASCII).
[[nodiscard]] bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
[[nodiscard]] bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

}  // namespace platform
