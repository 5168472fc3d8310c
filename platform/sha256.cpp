/*
 * Writes each digest byte as two hexadecimal digits, high half first: 0x3F becomes "3f" or "3F".
 */
#include "platform/sha256.h"

namespace platform {

std::string DigestToHex(const Sha256Digest& digest, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return text;
}

}  // namespace platform
