/*
 * Converts text between UTF-16, UTF-8 and single bytes, and trims, compares and cleans it. The
 * strict conversions walk the input once and give up at the first malformed unit, so a caller gets
 * the whole text or nothing. The path functions build on them and pick their branch at compile
 * time from the size of the path's character type. The display functions replace unpaired
 * surrogates before any conversion, so bad text is shown rather than refused.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";

// Folds A to Z only and ignores the locale, so bytes of a UTF-8 sequence pass through unchanged.
template <typename Char>
Char AsciiLower(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char>
bool EqualsIgnoringCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool AppendUtf16AsUtf8(std::u16string_view text, std::string& out) {
  // Remembers where the appended part begins, so that a bad unit late in the text can undo
  // everything written before it.
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      const bool high = c <= 0xDBFF;
      // A low surrogate may not come first, and a high one needs a low one right after it; the
      // size test keeps that look-ahead inside the text.
      if (!high || i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        out.resize(start);
        return false;
      }
      // D83D DC0E gives 0x10000 + (0x3D << 10) + 0x0E = U+1F40E. The low half is used up here, so
      // the index skips it.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    // The last six bits are the final byte of every multi-byte form. U+00E9 gives C3 above and A9
    // here.
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return true;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!AppendUtf16AsUtf8(text, out)) return std::nullopt;
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length;
    char32_t c;
    // The smallest code point that needs this many bytes; a smaller result means an overlong form.
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is never read past it.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, and is refused although its bits
    // are well formed.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c >= 0x10000) {
      // The 20 bits left are split in two halves: U+1F40E leaves 0xF40E, giving D800 + 0x3D and
      // DC00 + 0x0E.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
  return out;
}

std::u16string WidenAscii(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  // Going through unsigned char stops sign extension where char is signed: byte E9 becomes U+00E9,
  // not U+FFE9.
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

std::optional<std::string> NarrowToSingleBytes(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] > 0xFF) return std::nullopt;
    out[i] = static_cast<char>(text[i]);
  }
  return out;
}

namespace {

// Templates, so that only the branch of this platform's path character type is compiled.
template <typename Char>
std::optional<std::u16string> NativeToUtf16(const std::basic_string<Char>& native) {
  // Two-byte path characters are copied unit by unit; only the byte branch can return nullopt.
  if constexpr (sizeof(Char) == sizeof(char16_t)) {
    return std::u16string(native.begin(), native.end());
  } else {
    return Utf8ToUtf16(native);
  }
}

// Char appears in no parameter, so the caller has to name it.
template <typename Char>
std::optional<std::filesystem::path> NativeFromUtf16(std::u16string_view text) {
  if constexpr (sizeof(Char) == sizeof(char16_t)) {
    return std::filesystem::path(std::basic_string<Char>(text.begin(), text.end()));
  } else {
    auto utf8 = Utf16ToUtf8(text);
    if (!utf8) return std::nullopt;
    return std::filesystem::path(std::move(*utf8));
  }
}

}  // namespace

std::optional<std::u16string> PathToUtf16(const std::filesystem::path& path) {
  return NativeToUtf16(path.native());
}

std::optional<std::filesystem::path> PathFromUtf16(std::u16string_view text) {
  return NativeFromUtf16<std::filesystem::path::value_type>(text);
}

namespace {

// Each unpaired surrogate becomes U+FFFD, so the text converts to UTF-8.
void ReplaceUnpairedSurrogates(std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Steps over the low half of a valid pair, which would otherwise be taken for an unpaired
      // one on the next turn.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      text[i] = u'\uFFFD';
    }
  }
}

// The native form of a path: bytes on POSIX, shown as they are; UTF-16 on Windows, converted
// (a template, so that only the branch of this platform's path character type is compiled).
template <typename Char>
std::string DisplayText(const std::basic_string<Char>& native) {
  if constexpr (sizeof(Char) == sizeof(char)) {
    return native;
  } else {
    std::u16string text(native.begin(), native.end());
    ReplaceUnpairedSurrogates(text);
    return Utf16ToUtf8(text).value_or("");
  }
}

}  // namespace

std::string PathToDisplayText(const std::filesystem::path& path) {
  return DisplayText(path.native());
}

std::u16string OneDisplayLine(std::u16string_view text) {
  std::u16string out(text);
  // Each replacement is one unit for one unit, so the length is kept and a CR LF becomes two
  // spaces.
  for (char16_t& c : out) {
    if (c < 0x20 || c == 0x7F) c = u' ';
  }
  ReplaceUnpairedSurrogates(out);
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimTrailingWhiteSpace(std::string_view text) {
  const std::size_t end = text.find_last_not_of(kWhiteSpace);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view TrimWhiteSpace(std::string_view text) {
  text = TrimTrailingWhiteSpace(text);
  // When nothing is left, find_first_not_of returns npos, and substr would throw for a start
  // beyond the size; the minimum turns that into an empty view.
  return text.substr(std::min(text.find_first_not_of(kWhiteSpace), text.size()));
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return EqualsIgnoringCase(a, b);
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return EqualsIgnoringCase(a, b);
}

}  // namespace platform
