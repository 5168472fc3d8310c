#include "bootrelay/update/update_lists.h"

#include <array>
#include <charconv>
#include <memory>
#include <optional>

#include "bootrelay/log/log_events.h"
#include "platform/file_hash.h"
#include "platform/path_names.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

// Failure steps of ParseUpdateLists: the event step and the reason text.
struct ParseFailure {
  std::uint32_t step;
  const char16_t* text;
};
// Step 2 (the header file could not be opened) and step 8 (nor the files list) belonged to lists
// read back from TEMP; lists decided from the bytes downloaded never fail there.
constexpr ParseFailure kHeaderReadFailed{3, u"Header file read failed"};
constexpr ParseFailure kHeaderFormatInvalid{4, u"Header format invalid"};
constexpr ParseFailure kHeaderCountParseFailed{5, u"Header count parse failed"};
constexpr ParseFailure kFilesHashFailed{6, u"Files hash failed"};
constexpr ParseFailure kHeaderFilesHashMismatch{7, u"Header and files hash mismatch"};
constexpr ParseFailure kFilesLineFormatInvalid{9, u"Files line format invalid"};
constexpr ParseFailure kFileSizeParseFailed{10, u"File size parse failed"};
constexpr ParseFailure kFileTimeParseFailed{11, u"File time parse failed"};
constexpr ParseFailure kHeaderCountMismatch{12, u"Header count mismatch"};
constexpr ParseFailure kFilesPathInvalid{13, u"Files path invalid"};

// Returns false so that callers can write `return Fail(...)`. It touches only `error`, which is
// why entries read before the failure survive.
bool Fail(UpdateLists* lists, const ParseFailure& failure) {
  lists->error = failure.text;
  LogEvent(kLevelError, kParseUpdateListsEvents, failure.step);
  return false;
}

// The next line of `*rest` (up to and including its LF, or what is left when there is no LF);
// nullopt once nothing is left.
std::optional<std::string_view> NextLine(std::string_view* rest) {
  if (rest->empty()) return std::nullopt;
  const std::size_t end = rest->find('\n');
  const std::size_t length = end == std::string_view::npos ? rest->size() : end + 1;
  const std::string_view line = rest->substr(0, length);
  rest->remove_prefix(length);
  return line;
}

// Decimal digits only (a '-' too for signed types), the whole field, no overflow.
template <typename Number>
bool ParseDecimal(std::string_view field, Number* value) {
  if (field.empty()) return false;
  // from_chars stops at the first character that does not fit, so `end` must be the field's end:
  // "12a" stops after "12" and is refused, though `*value` already holds 12. It skips no leading
  // white space and takes no '+'.
  const auto [end, status] = std::from_chars(field.data(), field.data() + field.size(), *value);
  return status == std::errc() && end == field.data() + field.size();
}

// A file this elevated process hashes is read as itself: a link put in its place is refused, so
// nothing it points at is read. Only read: other readers, writers and deleters are tolerated.
std::unique_ptr<platform::File> OpenForReading(FileServices& services,
                                               const std::filesystem::path& path) {
  platform::Error error;
  return services.file_system.OpenFile(
      path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
      {.share = platform::kShareAll, .sequential_scan = true, .no_follow = true}, &error);
}

}  // namespace

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty()) return false;
  auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  if (is_separator(path.front()) || is_separator(path.back())) return false;

  // Every segment, empty ones included, must be a plain name on Windows.
  std::size_t segment_start = 0;
  // Runs one step past the end so that the last segment is checked too: for "a/b", i = 1 checks
  // "a" and i = 3 checks "b". The size test comes first and keeps path[i] in range.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (!platform::IsPortableFileName(path.substr(segment_start, i - segment_start))) {
        return false;
      }
      segment_start = i + 1;
    }
  }
  return true;
}

bool ComputeFileSha256(FileServices& services, const std::filesystem::path& path,
                       std::string* hex) {
  hex->clear();
  const auto file = OpenForReading(services, path);
  if (!file) return false;
  platform::Sha256Digest digest{};
  platform::Error error;
  if (!platform::Sha256OfFileContents(*file, services.hash_provider, &digest, &error)) {
    return false;
  }
  *hex = platform::DigestToHex(digest, /*upper_case=*/true);
  return true;
}

bool ParseUpdateLists(FileServices& services, std::string_view header, std::string_view files,
                      UpdateLists* lists) {
  LogEvent(kLevelInfo, kParseUpdateListsEvents, 1);
  *lists = UpdateLists{};

  const std::optional<std::string_view> first_line = NextLine(&header);
  if (!first_line) return Fail(lists, kHeaderReadFailed);
  const std::string_view header_line = platform::TrimTrailingWhiteSpace(*first_line);
  const std::size_t comma1 = header_line.find(',');
  if (header_line.empty() || comma1 == std::string_view::npos || comma1 + 1 >= header_line.size()) {
    return Fail(lists, kHeaderFormatInvalid);
  }
  const std::size_t comma2 = header_line.find(',', comma1 + 1);
  if (comma2 == std::string_view::npos) return Fail(lists, kHeaderFormatInvalid);
  if (!ParseDecimal(header_line.substr(comma1 + 1, comma2 - comma1 - 1), &lists->count)) {
    return Fail(lists, kHeaderCountParseFailed);
  }
  lists->files_hash =
      std::string(platform::TrimTrailingWhiteSpace(header_line.substr(comma2 + 1)));

  platform::Sha256Digest digest{};
  platform::Error error;
  if (!platform::Sha256OfBytes(services.hash_provider, platform::AsBytes(files), &digest, &error)) {
    return Fail(lists, kFilesHashFailed);
  }
  if (!platform::EqualsIgnoringAsciiCase(platform::DigestToHex(digest, /*upper_case=*/true),
                                         lists->files_hash)) {
    return Fail(lists, kHeaderFilesHashMismatch);
  }

  std::string_view rest = files;
  while (const std::optional<std::string_view> line = NextLine(&rest)) {
    const std::string_view text = platform::TrimTrailingWhiteSpace(*line);
    if (text.empty()) continue;

    std::array<std::size_t, 4> commas{};
    std::size_t from = 0;
    for (std::size_t& comma : commas) {
      comma = from < text.size() ? text.find(',', from) : std::string_view::npos;
      if (comma == std::string_view::npos) return Fail(lists, kFilesLineFormatInvalid);
      from = comma + 1;
    }
    auto field = [&](std::size_t index) {  // fields 2 and 4: between two commas
      return text.substr(commas[index - 2] + 1, commas[index - 1] - commas[index - 2] - 1);
    };

    FileEntry entry;
    if (!ParseDecimal(field(2), &entry.size)) return Fail(lists, kFileSizeParseFailed);
    if (!ParseDecimal(field(4), &entry.time)) return Fail(lists, kFileTimeParseFailed);
    const std::string_view path = text.substr(commas[3] + 1);
    if (!IsSafeRelativePath(path)) return Fail(lists, kFilesPathInvalid);
    entry.hash = std::string(text.substr(0, commas[0]));
    entry.path = std::string(path);
    lists->entries.push_back(std::move(entry));
  }

  if (lists->count < 0 || static_cast<std::size_t>(lists->count) != lists->entries.size()) {
    return Fail(lists, kHeaderCountMismatch);
  }
  return true;
}

bool NeedsUpdate(FileServices& services, const LocalFileCheck& check) {
  if (check.local_path.empty()) return true;
  platform::FileInfo info;
  platform::Error error;
  if (!services.file_system.GetFileInfo(check.local_path, &info, &error)) return true;
  if ((info.attributes & platform::kAttributeDirectory) != 0) return true;
  if (info.last_write_time != check.expected_time) return true;
  if (info.size != check.expected_size) return true;
  // Without verify_hash, equal time and size settle it and the file is never opened.
  if (!check.verify_hash) return false;
  std::string actual;
  if (!ComputeFileSha256(services, check.local_path, &actual)) return true;
  return !platform::EqualsIgnoringAsciiCase(actual, check.expected_hash);
}

}  // namespace bootrelay
