/*
 * Builds the 36-character text of a GUID by appending hex groups and hyphens to one string.
 */
#include "platform/guid.h"

namespace platform {
namespace {

void AppendHex(std::u16string& out, std::uint64_t value, int digits) {
  constexpr char16_t kDigits[] = u"0123456789abcdef";
  // Starts at the highest digit: four digits begin at shift 12, and small values keep their
  // leading zeros.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::u16string FormatGuid(const Guid& guid) {
  std::u16string text;
  text.reserve(36);
  AppendHex(text, guid.data1, 8);
  text += u'-';
  AppendHex(text, guid.data2, 4);
  text += u'-';
  AppendHex(text, guid.data3, 4);
  text += u'-';
  for (std::size_t i = 0; i < guid.data4.size(); ++i) {
    if (i == 2) text += u'-';
    AppendHex(text, guid.data4[i], 2);
  }
  return text;
}

}  // namespace platform
