#include "logferry/stage/pending_manifest.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "logferry/package/package_text.h"
#include "platform/folder_file_system.h"
#include "platform/line_reader.h"
#include "platform/text.h"

namespace logferry {
namespace {

constexpr std::size_t kManifestReadBlock = 65536;
// Longer lines are never written (a path is at most 4096 UTF-8 bytes, escaped at most 3 times
// that): a manifest that holds one is unreadable.
constexpr std::size_t kMaxManifestLine = 65536;
// The mark of a line that carries its path as escaped UTF-8. A reader of single-byte lines finds
// an empty path before its first TAB and skips the line.
constexpr char kUtf8LineMark = '\t';

// Files that are only read let others read, write and delete them meanwhile. Only the regular
// file itself is opened: a link, FIFO or device in its place is refused without waiting.
std::unique_ptr<platform::File> open_for_reading(platform::FileSystem& files,
                                                 const std::filesystem::path& path) {
  return files.OpenFile(path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
                        {.share = platform::kShareAll, .no_follow = true}, nullptr);
}

// '%', TAB, CR and LF as "%25", "%09", "%0D", "%0A"; every other byte as it is.
std::string escape_line_path(std::string_view utf8) {
  std::string escaped;
  escaped.reserve(utf8.size());
  for (const char c : utf8) {
    switch (c) {
      case '%': escaped += "%25"; break;
      case '\t': escaped += "%09"; break;
      case '\r': escaped += "%0D"; break;
      case '\n': escaped += "%0A"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The inverse of escape_line_path; nullopt for a '%' without two hexadecimal digits.
std::optional<std::string> unescape_line_path(std::string_view escaped) {
  std::string utf8;
  utf8.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      utf8.push_back(escaped[i]);
      continue;
    }
    if (i + 2 >= escaped.size()) return std::nullopt;
    const int high = hex_value(escaped[i + 1]);
    const int low = hex_value(escaped[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    utf8.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return utf8;
}

// The relative path of a manifest line: a single-byte line's text before its first TAB, each byte
// widened, or a marked line's escaped UTF-8 text. `rest` is what follows the path's TAB.
std::optional<std::u16string> line_path(std::string_view line, std::string_view& rest) {
  const bool marked = !line.empty() && line.front() == kUtf8LineMark;
  if (marked) line.remove_prefix(1);
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  rest = line.substr(tab + 1);
  if (!marked) return platform::WidenAscii(line.substr(0, tab));
  const std::optional<std::string> utf8 = unescape_line_path(line.substr(0, tab));
  if (!utf8) return std::nullopt;
  return from_utf8_strict(*utf8);
}

// The standard library's decimal conversion in the classic locale (leading white space, one
// optional sign, then digits up to the first other character), reporting instead of throwing:
// nullopt when there is no digit or the digits exceed 64 bits.
struct Decimal {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<Decimal> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  Decimal result;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) result.negative = text[i++] == '-';
  const std::size_t first_digit = i;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (result.magnitude > (kMax - digit) / 10) return std::nullopt;
    result.magnitude = result.magnitude * 10 + digit;
  }
  if (i == first_digit) return std::nullopt;
  return result;
}

// As the unsigned conversion does, a '-' negates the value modulo 2^64.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  const std::optional<Decimal> decimal = parse_decimal(text);
  if (!decimal) return std::nullopt;
  return decimal->negative ? 0 - decimal->magnitude : decimal->magnitude;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  const std::optional<Decimal> decimal = parse_decimal(text);
  if (!decimal) return std::nullopt;
  constexpr auto kMaxPositive =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!decimal->negative) {
    if (decimal->magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(decimal->magnitude);
  }
  if (decimal->magnitude > kMaxPositive + 1) return std::nullopt;
  if (decimal->magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(decimal->magnitude);
}

// Deletes the log a manifest line names when it is still the file that was packed.
void delete_if_unchanged(platform::FolderResolver& log_folder, std::string_view line) {
  const std::optional<ManifestEntry> entry = parse_manifest_line(line);
  if (!entry || !is_safe_archive_path(entry->relative_path)) return;
  const std::optional<std::filesystem::path> path = platform::PathFromUtf16(entry->relative_path);
  if (!path) return;

  // Through the folders held open from TRL down, never through a link; the file itself is
  // removed only while unchanged and not held open by the product. A file kept is collected and
  // sent again next run.
  std::filesystem::path name;
  platform::Directory* folder = log_folder.ParentOf(*path, &name, nullptr);
  if (folder == nullptr) return;
  (void)folder->RemoveUnchangedFile(name, entry->size,
                                    static_cast<platform::FileTime>(entry->modified), nullptr);
}

}  // namespace

std::optional<std::string> format_manifest_line(const CollectedLog& log) {
  std::string line;
  const std::optional<std::string> single_bytes = platform::NarrowToSingleBytes(log.relative_path);
  if (single_bytes && single_bytes->find_first_of("\t\r\n") == std::string::npos) {
    line = *single_bytes;
  } else {
    const std::optional<std::string> utf8 = to_utf8_strict(log.relative_path);
    if (!utf8) return std::nullopt;  // a path the package cannot carry either
    line = kUtf8LineMark + escape_line_path(*utf8);
  }
  line += '\t';
  line += std::to_string(log.size);
  line += '\t';
  line += std::to_string(log.modified);
  return line;
}

std::optional<ManifestEntry> parse_manifest_line(std::string_view line) {
  std::string_view numbers;
  std::optional<std::u16string> relative = line_path(line, numbers);
  if (!relative) return std::nullopt;
  const std::size_t tab = numbers.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> size = parse_unsigned(numbers.substr(0, tab));
  const std::optional<std::int64_t> modified = parse_signed(numbers.substr(tab + 1));
  if (!size || !modified) return std::nullopt;
  return ManifestEntry{std::move(*relative), *size, *modified};
}

bool write_pending_manifest(platform::FileSystem& files, const std::filesystem::path& manifest_path,
                            std::u16string_view legacy_id, const LogBatch& batch) {
  const std::optional<std::string> id = platform::NarrowToSingleBytes(legacy_id);
  if (!id) return false;
  std::string text = *id + "\r\n";
  for (const CollectedLog& log : batch) {
    const std::optional<std::string> line = format_manifest_line(log);
    if (!line) return false;
    text += *line + "\r\n";
  }

  std::unique_ptr<platform::File> file =
      files.OpenFile(manifest_path, platform::FileAccess::kWrite,
                     platform::FileDisposition::kCreateAlways, {.share = platform::kShareRead},
                     nullptr);
  if (file == nullptr) return false;
  // Flushed: a manifest lost to a power cut would leave its package unsendable.
  return platform::WriteAll(*file, platform::AsBytes(text), nullptr) && file->Flush(nullptr) &&
         file->Close(nullptr);
}

bool read_manifest_id(platform::FileSystem& files, const std::filesystem::path& manifest_path,
                      std::u16string* legacy_id) {
  std::unique_ptr<platform::File> file = open_for_reading(files, manifest_path);
  if (file == nullptr) return false;
  std::vector<std::uint8_t> buffer(kManifestReadBlock);
  platform::LineReader reader(*file, buffer, kMaxManifestLine);
  std::string line;
  if (!reader.NextWithoutLineEnd(&line)) return false;
  *legacy_id = platform::WidenAscii(line);
  return true;
}

void delete_uploaded_logs(platform::FileSystem& files,
                          const std::filesystem::path& program_directory,
                          platform::FileSystem& queue_files,
                          const std::filesystem::path& manifest_path) {
  std::unique_ptr<platform::File> file = open_for_reading(queue_files, manifest_path);
  if (file == nullptr) return;
  std::vector<std::uint8_t> buffer(kManifestReadBlock);
  platform::LineReader reader(*file, buffer, kMaxManifestLine);
  std::string line;
  if (!reader.NextWithoutLineEnd(&line)) return;  // the LegacyId line
  // A TRL that is a link or junction is not entered: nothing is deleted through it.
  const std::unique_ptr<platform::Directory> log_folder =
      files.OpenDirectory(log_directory(program_directory), nullptr);
  if (log_folder == nullptr) return;
  platform::FolderResolver folders(*log_folder);
  while (reader.NextWithoutLineEnd(&line)) {
    if (!line.empty()) delete_if_unchanged(folders, line);
  }
}

}  // namespace logferry
