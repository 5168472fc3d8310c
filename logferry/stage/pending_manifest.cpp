#include "logferry/stage/pending_manifest.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "logferry/package/package_text.h"
#include "platform/line_reader.h"
#include "platform/text.h"

namespace logferry {
namespace {

constexpr std::size_t kManifestReadBlock = 65536;


// Files that are only read let others read, write and delete them meanwhile.
std::unique_ptr<platform::File> open_for_reading(platform::FileSystem& files,
                                                 const std::filesystem::path& path) {
  return files.OpenFile(path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
                        {.share = platform::kShareAll}, nullptr);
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

// The path and information of the regular file `relative` names below `log_folder`, when neither
// the file nor any folder on the way to it is a link. Collection never enters a linked folder, so
// a listed file is never reached through one; refusing them keeps a planted link from steering a
// deletion out of the log folder.
std::optional<platform::FileInfo> unlinked_file_info(platform::FileSystem& files,
                                                     const std::filesystem::path& log_folder,
                                                     std::u16string_view relative,
                                                     std::filesystem::path& target) {
  target = log_folder;
  platform::FileInfo info;
  platform::Error error;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = relative.size();
    const std::optional<std::filesystem::path> element =
        platform::PathFromUtf16(relative.substr(start, end - start));
    if (!element) return std::nullopt;
    target /= *element;
    if (!files.GetFileInfo(target, &info, &error)) return std::nullopt;
    if ((info.attributes & platform::kAttributeReparsePoint) != 0) return std::nullopt;
    const bool directory = (info.attributes & platform::kAttributeDirectory) != 0;
    const bool last = end == relative.size();
    if (last ? directory : !directory) return std::nullopt;
    start = end + 1;
  }
  return info;
}

void delete_if_unchanged(platform::FileSystem& files, const std::filesystem::path& log_folder,
                         std::string_view line) {
  const std::size_t first_tab = line.find('\t');
  if (first_tab == std::string_view::npos || first_tab + 1 == line.size()) return;
  const std::size_t second_tab = line.find('\t', first_tab + 1);
  if (second_tab == std::string_view::npos) return;

  const std::u16string relative = platform::WidenAscii(line.substr(0, first_tab));
  if (!is_safe_archive_path(relative)) return;
  std::filesystem::path target;
  const std::optional<platform::FileInfo> info =
      unlinked_file_info(files, log_folder, relative, target);
  if (!info) return;

  const std::optional<std::uint64_t> size =
      parse_unsigned(line.substr(first_tab + 1, second_tab - first_tab - 1));
  if (!size || *size != info->size) return;
  const std::optional<std::int64_t> modified = parse_signed(line.substr(second_tab + 1));
  if (!modified || *modified != static_cast<std::int64_t>(info->last_write_time)) return;

  platform::Error ignored;
  (void)files.RemoveFile(target, &ignored);  // a file kept is collected and sent again next run
}

}  // namespace

bool write_pending_manifest(platform::FileSystem& files, const std::filesystem::path& manifest_path,
                            std::u16string_view legacy_id, const LogBatch& batch) {
  const std::optional<std::string> id = platform::NarrowToSingleBytes(legacy_id);
  if (!id) return false;
  std::string text = *id + "\r\n";
  for (const CollectedLog& log : batch) {
    const std::optional<std::string> path = platform::NarrowToSingleBytes(log.relative_path);
    if (!path || path->find_first_of("\t\r\n") != std::string::npos) continue;
    text += *path;
    text += '\t';
    text += std::to_string(log.size);
    text += '\t';
    text += std::to_string(log.modified);
    text += "\r\n";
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
                      std::u16string& legacy_id) {
  std::unique_ptr<platform::File> file = open_for_reading(files, manifest_path);
  if (file == nullptr) return false;
  std::vector<std::uint8_t> buffer(kManifestReadBlock);
  platform::LineReader reader(*file, buffer);
  std::string line;
  if (!reader.NextWithoutLineEnd(&line)) return false;
  legacy_id = platform::WidenAscii(line);
  return true;
}

void delete_uploaded_logs(platform::FileSystem& files,
                          const std::filesystem::path& program_directory,
                          const std::filesystem::path& manifest_path) {
  std::unique_ptr<platform::File> file = open_for_reading(files, manifest_path);
  if (file == nullptr) return;
  std::vector<std::uint8_t> buffer(kManifestReadBlock);
  platform::LineReader reader(*file, buffer);
  std::string line;
  if (!reader.NextWithoutLineEnd(&line)) return;  // the LegacyId line
  const std::filesystem::path log_folder = log_directory(program_directory);
  while (reader.NextWithoutLineEnd(&line)) {
    if (!line.empty()) delete_if_unchanged(files, log_folder, line);
  }
}

}  // namespace logferry
