#include "logferry/collect/collect.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/folder_file_system.h"
#include "platform/text.h"

namespace logferry {
namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_legacy_id_character(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
         c == u'_' || c == u'-';
}

bool is_valid_legacy_id(std::u16string_view name) {
  return !name.empty() && name.size() <= kMaxLegacyIdLength &&
         std::all_of(name.begin(), name.end(), is_legacy_id_character);
}

bool has(const platform::FileInfo& info, std::uint32_t attribute) {
  return (info.attributes & attribute) != 0;
}

}  // namespace

std::filesystem::path log_directory(const std::filesystem::path& program_directory) {
  return program_directory / "TRL";
}

std::filesystem::path user_data_directory(const std::filesystem::path& program_directory) {
  return program_directory / "TRD";
}

std::filesystem::path locate_program_directory(platform::ProcessServices& process) {
  std::filesystem::path executable;
  platform::Error error;
  if (!process.GetModulePath(&executable, &error) || executable.empty()) return {};
  return executable.parent_path();
}

std::u16string find_legacy_id(platform::FileSystem& files,
                              const std::filesystem::path& program_directory) {
  std::vector<platform::DirectoryEntry> entries;
  platform::Error error;
  // A missing TRD gives no entries. A listing error ends the walk; what was read before it counts.
  (void)files.ListDirectory(user_data_directory(program_directory), &entries, &error);

  std::optional<std::u16string> taken;
  for (const platform::DirectoryEntry& entry : entries) {
    // A link to a folder reports the directory attribute as well, so linked user folders count.
    if (!entry.info || !has(*entry.info, platform::kAttributeDirectory)) continue;
    platform::FileInfo marker;
    if (!files.GetFileInfo(entry.path / "user.trd", &marker, &error)) continue;
    const std::optional<std::u16string> name = platform::PathToUtf16(entry.path.filename());
    if (!name || !is_valid_legacy_id(*name) || taken) return std::u16string(kUnknownLegacyId);
    taken = *name;
  }
  return taken ? *taken : std::u16string(kUnknownLegacyId);
}

CollectedLogs collect_logs(platform::FileSystem& files,
                           const std::filesystem::path& program_directory) {
  CollectedLogs result;
  const std::unique_ptr<platform::Directory> trl =
      files.OpenDirectory(log_directory(program_directory), nullptr);
  if (trl == nullptr) return result;  // absent, or a link that is not followed
  platform::FolderResolver resolver(*trl);

  struct Folder {
    std::filesystem::path path;  // below TRL
    std::u16string relative;     // in the form of CollectedLog::relative_path; empty for TRL
  };
  // Depth first with an explicit stack, so deep trees cannot exhaust the thread's stack; the
  // resolver keeps the folders of the path open, so each is opened once.
  std::vector<Folder> folders{{{}, {}}};
  while (!folders.empty()) {
    const Folder folder = std::move(folders.back());
    folders.pop_back();
    platform::Error error;
    std::vector<platform::DirectoryEntry> entries;
    platform::Directory* directory = resolver.Open(folder.path, &error);
    const bool listed = directory != nullptr && directory->List(&entries, &error);

    for (platform::DirectoryEntry& entry : entries) {
      if (!entry.info) continue;  // its type, size or time could not be read
      const platform::FileInfo& info = *entry.info;
      // Links are never collected, linked folders never entered, and a FIFO, socket or device
      // is not a log (reading one could block).
      if (has(info, platform::kAttributeReparsePoint) || has(info, platform::kAttributeDevice)) {
        continue;
      }
      const bool is_folder = has(info, platform::kAttributeDirectory);
      if (!is_folder && info.size > kMaxCollectedLogSize) {
        ++result.oversize_count;
        continue;
      }
      // A POSIX name that is not UTF-8 has no place in package or manifest, and neither has
      // anything below a folder of such a name.
      const std::filesystem::path name = entry.path.filename();
      const std::optional<std::u16string> name_text = platform::PathToUtf16(name);
      if (!name_text) continue;
      std::u16string relative = folder.relative;
      if (!relative.empty()) relative += u'/';
      relative += *name_text;
      if (is_folder) {
        folders.push_back({folder.path / name, std::move(relative)});
        continue;
      }
      // The id staging checks the log by comes from the entry itself where the listing has none
      // (Windows); one that cannot be read stays unknown, and size and time decide.
      platform::FileId id = info.id;
      if (platform::FileInfo own; !id.known() && directory->GetEntryInfo(name, &own, nullptr)) {
        id = own.id;
      }
      result.logs.push_back(
          {std::move(relative), info.size, static_cast<std::int64_t>(info.last_write_time), id});
    }
    // A folder that refuses us, or turned into a link, is skipped; any other error ends the walk
    // with what was found.
    if (!listed && error.code != platform::kErrorAccessDenied &&
        error.code != platform::kErrorStoppedOnSymlink) {
      break;
    }
  }

  std::sort(result.logs.begin(), result.logs.end(),
            [](const CollectedLog& a, const CollectedLog& b) {
              return compare_paths(a.relative_path, b.relative_path) < 0;
            });
  return result;
}

int compare_paths(std::u16string_view a, std::u16string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool a_separator = is_separator(a[i]);
    const bool b_separator = is_separator(b[j]);
    if (a_separator && b_separator) {
      while (i < a.size() && is_separator(a[i])) ++i;
      while (j < b.size() && is_separator(b[j])) ++j;
      continue;
    }
    if (a_separator) return -1;
    if (b_separator) return 1;
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::optional<std::filesystem::path> collected_log_path(const std::filesystem::path& log_folder,
                                                        const CollectedLog& log) {
  std::optional<std::filesystem::path> relative = platform::PathFromUtf16(log.relative_path);
  if (!relative) return std::nullopt;
  return log_folder / relative->make_preferred();
}

}  // namespace logferry
