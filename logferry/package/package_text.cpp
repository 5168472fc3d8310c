#include "logferry/package/package_text.h"

#include <limits>

#include "logferry/package/json_writer.h"
#include "platform/text.h"

namespace logferry {

std::optional<std::string> to_utf8_strict(std::u16string_view text) {
  // Empty input is answered here, so the result does not depend on how the platform conversion
  // treats it.
  if (text.empty()) return std::nullopt;
  return platform::Utf16ToUtf8(text);
}

std::optional<std::u16string> from_utf8_strict(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  return platform::Utf8ToUtf16(bytes);
}

bool is_safe_archive_path(std::u16string_view path) {
  const auto is_separator = [](char16_t c) { return c == u'/' || c == u'\\'; };
  if (path.empty() || is_separator(path.front())) return false;
  // A NUL ends the name for every file system call, so the file reached would not be the one named.
  if (path.find_first_of(std::u16string_view(u":\0", 2)) != std::u16string_view::npos) return false;
  // Each pass checks one element, [start, end), then skips the whole run of separators after it.
  // "a//b" passes as "a" and "b"; for "a/" start ends up at path.size(), so the next pass sees an
  // empty element and refuses the path.
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::u16string_view element = path.substr(start, end - start);
    if (element.empty() || element == u"." || element == u"..") return false;
    if (end == path.size()) return true;
    start = end;
    while (start < path.size() && is_separator(path[start])) ++start;
  }
}

std::string escape_manifest_string(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control
    // character below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

namespace {

// A manifest string: escape_manifest_string between quotes.
std::string quote_manifest_string(std::string_view utf8) {
  return "\"" + escape_manifest_string(utf8) + "\"";
}

using ManifestJson = JsonWriter<std::string_view, quote_manifest_string>;

}  // namespace

std::string build_package_manifest(std::uint64_t created_unix_ms,
                                   const std::vector<PackageEntry>& entries) {
  std::string out;
  out.reserve(96 + entries.size() * 256);
  ManifestJson json(&out);
  json.BeginObject();
  json.Literal("format", "\"TVLG\"");
  json.Unsigned("version", 1);
  json.Unsigned("created_unix_ms", created_unix_ms);
  json.BeginArray("entries");
  for (const PackageEntry& entry : entries) {
    json.BeginObject();
    json.String("path", entry.archive_path_utf8);
    json.Unsigned("source", entry.source);
    json.Unsigned("compression", entry.compression);
    json.Unsigned("original_size", entry.original_size);
    json.Unsigned("stored_size", entry.stored_size);
    json.Unsigned("modified_unix_ms", entry.modified_unix_ms);
    json.Literal("sha256", "\"" + platform::DigestToHex(entry.sha256, /*upper_case=*/false) + "\"");
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  return out;
}

namespace {
// At 20 digits, no 64-bit value prints longer.
constexpr std::uint64_t kWidestNumber = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::size_t manifest_size_bound_without_entries() {
  return build_package_manifest(kWidestNumber, {}).size();
}

std::size_t manifest_entry_size_bound(std::u16string_view archive_path) {
  PackageEntry widest;
  // A path the strict conversion refuses is never packed; three bytes a unit bound its UTF-8.
  widest.archive_path_utf8 =
      to_utf8_strict(archive_path).value_or(std::string(archive_path.size() * 3, 'a'));
  // Every valid source and compression code is one digit, so the choice does not change the
  // length.
  widest.source = kSourceReport;
  widest.compression = kCompressionXpressHuff;
  widest.original_size = widest.stored_size = widest.modified_unix_ms = kWidestNumber;
  // A manifest with one entry holds no comma, hence the + 1. For two entries the sum counts two
  // commas where the manifest has one, so it stays an upper bound.
  return build_package_manifest(kWidestNumber, {widest}).size() -
         manifest_size_bound_without_entries() + 1;
}

}  // namespace logferry
