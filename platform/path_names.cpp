/*
 * Judges whether a file name can be used on Windows as well as elsewhere. Templates hold the logic
 * once for UTF-8 bytes and UTF-16 units, and the public overloads forward to them. The portable
 * check refuses bad endings first, then forbidden characters, then device names.
 */
#include "platform/path_names.h"

#include <string>
#include <type_traits>

namespace platform {
namespace {

template <typename Char>
bool IsDeviceName(std::basic_string_view<Char> name) {
  // Windows compares the part before the first '.', without its trailing spaces.
  std::basic_string_view<Char> base = name.substr(0, name.find(Char('.')));
  while (!base.empty() && base.back() == Char(' ')) base.remove_suffix(1);
  // Only these lengths can match: 3 for "NUL", 4 for "COM1", 6 for "CLOCK$". "nul .txt" is cut to
  // "nul" and matches, while "COM10" leaves here.
  if (base.size() != 3 && base.size() != 4 && base.size() != 6) return false;
  std::string upper;
  for (const Char c : base) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would otherwise compare as negative.
    const auto unit = static_cast<std::make_unsigned_t<Char>>(c);
    if (unit < 0x20 || unit > 0x7E) return false;
    const char ascii = static_cast<char>(unit);
    upper.push_back(ascii >= 'a' && ascii <= 'z' ? static_cast<char>(ascii - 'a' + 'A') : ascii);
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CLOCK$") {
    return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

template <typename Char>
bool IsPortableName(std::basic_string_view<Char> name) {
  // The empty test must come first because back() needs a character. The dot test also refuses "."
  // and "..".
  if (name.empty() || name.back() == Char('.') || name.back() == Char(' ')) return false;
  for (const Char c : name) {
    // Bytes of UTF-8 sequences and UTF-16 code units from 0x80 up are never forbidden.
    if (IsForbiddenNameCharacter(static_cast<std::make_unsigned_t<Char>>(c))) return false;
  }
  return !IsDeviceName(name);
}

}  // namespace

bool IsReservedDeviceName(std::string_view name) { return IsDeviceName(name); }
bool IsReservedDeviceName(std::u16string_view name) { return IsDeviceName(name); }

bool IsForbiddenNameCharacter(char32_t c) {
  return c < 0x20 || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

bool IsPortableFileName(std::string_view name) { return IsPortableName(name); }
bool IsPortableFileName(std::u16string_view name) { return IsPortableName(name); }

}  // namespace platform
