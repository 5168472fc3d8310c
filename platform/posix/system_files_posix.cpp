/*
 * Reads short system files and picks text out of them. ReadSystemFile delivers the raw bytes,
 * ReadSystemFileLine and OsReleaseValue cut values from such text, and Utf16FromSystemText
 * converts a value for callers that need UTF-16. The functions share no state.
 */
#include "platform/posix/system_files_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/text.h"

namespace platform::internal {
namespace {

constexpr std::size_t kMaxSystemFileBytes = 64 * 1024;

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> ReadSystemFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Short reads can carry the text past the limit, for example 65,000 + 4,096 = 69,096 bytes, so
  // the excess is cut off after the loop.
  while (text.size() < kMaxSystemFileBytes) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  if (text.size() > kMaxSystemFileBytes) text.resize(kMaxSystemFileBytes);
  return text;
}

std::optional<std::string> ReadSystemFileLine(const char* path) {
  std::optional<std::string> text = ReadSystemFile(path);
  if (!text) return std::nullopt;
  // Without a line break find gives npos and the whole text is the line. An empty file gives an
  // empty string, not nullopt.
  return std::string(Trim(std::string_view(*text).substr(0, text->find('\n'))));
}

std::u16string Utf16FromSystemText(std::string_view text) {
  if (std::optional<std::u16string> strict = Utf8ToUtf16(text)) return *std::move(strict);
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    // The lead byte announces the length. A sequence that is cut off or malformed costs one byte
    // only, then decoding resumes at the next: "a\xE3\x83" gives "a" and two U+FFFD.
    std::size_t length = 1;
    if (lead >= 0xC0 && lead < 0xE0) length = 2;
    else if (lead >= 0xE0 && lead < 0xF0) length = 3;
    else if (lead >= 0xF0 && lead < 0xF8) length = 4;
    const std::optional<std::u16string> one =
        i + length <= text.size() ? Utf8ToUtf16(text.substr(i, length)) : std::nullopt;
    if (one) {
      out += *one;
      i += length;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
    }
  }
  return out;
}

std::optional<std::string> OsReleaseValue(std::string_view file_text, std::string_view key) {
  std::optional<std::string> found;  // a later assignment wins, as in the shell
  while (!file_text.empty()) {
    const std::size_t end = file_text.find('\n');
    std::string_view line = Trim(file_text.substr(0, end));
    file_text = end == std::string_view::npos ? std::string_view() : file_text.substr(end + 1);
    // The size test keeps line[key.size()] in range, and the '=' test keeps the key VERSION from
    // matching "VERSION_ID=12".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != '=') {
      continue;
    }
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        // Backslash escapes count in double quotes only: "a\"b" yields a"b. A missing closing
        // quote takes the rest of the line, and text after a closing quote is dropped.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = raw;
    }
    found = std::move(value);
  }
  return found;
}

}  // namespace platform::internal
