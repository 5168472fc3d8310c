#include "bootrelay/log/diagnostic_purge.h"

#include <memory>
#include <vector>

#include "bootrelay/log/log_events.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

constexpr std::uint32_t kStepFolderUnreadable = 1;
constexpr std::uint32_t kStepFileFailed = 2;
constexpr std::uint32_t kStepFileSystemError = 3;
constexpr std::uint32_t kStepOtherError = 4;
constexpr std::uint32_t kKeyFileName = 2;

constexpr platform::FileTime kMaxAgeTicks = platform::FileTime{kDiagnosticFileMaxAgeDays} * 24 *
                                            60 * 60 * 1000 * platform::kFileTimeTicksPerMs;

// Windows codes are unsigned 32-bit; the event carries them sign-extended.
std::int64_t EventCode(std::uint32_t code) { return static_cast<std::int32_t>(code); }

void ReportFile(const std::filesystem::path& file, std::uint32_t code) {
  const std::optional<std::u16string> name = platform::PathToUtf16(file.filename());
  LogData(kLevelError, kPurgeDiagnosticFilesEvents, kKeyFileName, u'E', true,
          platform::WidenAscii(SealText(name.value_or(std::u16string()))));
  LogEvent(kLevelError, kPurgeDiagnosticFilesEvents, kStepFileFailed, EventCode(code));
}

bool IsCandidate(const std::filesystem::path& entry, const std::filesystem::path& folder) {
  return entry.lexically_normal().parent_path() == folder && entry.extension() == ".patdiag";
}

// Deletes the entry of `folder` unless it is younger than the cut-off. A read-only file has that
// attribute cleared through a handle of the file itself, and put back on the same file when the
// delete fails. Returns false with `error` when the file could not be examined or deleted.
bool PurgeFile(platform::Directory& folder, const platform::DirectoryEntry& entry,
               const platform::FileInfo& info, platform::FileTime cut_off, platform::Error* error) {
  const std::filesystem::path name = entry.path.filename();
  platform::FileTime last_write = 0;
  if (entry.info) {
    last_write = entry.info->last_write_time;
  } else {
    platform::FileInfo fresh;
    if (!folder.GetEntryInfo(name, &fresh, error)) return false;
    last_write = fresh.last_write_time;
  }
  if (last_write >= cut_off) return true;

  // The handle stays open (sharing delete) until the delete is done.
  std::unique_ptr<platform::File> file;
  platform::FileInfo held;
  bool cleared = false;
  if ((info.attributes & platform::kAttributeReadOnly) != 0) {
    platform::Error ignored;
    file = folder.OpenFile(name, platform::FileAccess::kAttributes,
                           platform::FileDisposition::kOpenExisting,
                           {.share = platform::kShareAll}, &ignored);
    cleared = file && file->GetInfo(&held, &ignored) &&
              (held.attributes & platform::kAttributeReadOnly) != 0 &&
              file->SetAttributes(held.attributes & ~platform::kAttributeReadOnly, &ignored);
  }
  if (folder.RemoveFile(name, error)) return true;
  if (error->code == platform::kErrorFileNotFound) return true;  // gone already counts as deleted
  if (cleared) {
    platform::Error ignored;
    (void)file->SetAttributes(held.attributes, &ignored);
  }
  return false;
}

void Purge(platform::FileSystem& file_system, platform::Clock& clock,
           const std::filesystem::path& log_directory) {
  platform::Error error;
  std::filesystem::path folder;
  if (!file_system.GetFullPath(log_directory / "PatDiagnostic", &folder, &error)) {
    LogEvent(kLevelError, kPurgeDiagnosticFilesEvents, kStepFileSystemError, EventCode(error.code));
    return;
  }

  platform::FileInfo folder_info;
  if (!file_system.GetFileInfo(folder, &folder_info, &error)) {
    if (error.code != platform::kErrorFileNotFound && error.code != platform::kErrorPathNotFound) {
      LogEvent(kLevelError, kPurgeDiagnosticFilesEvents, kStepFolderUnreadable,
               EventCode(error.code));
    }
    return;
  }
  if ((folder_info.attributes & platform::kAttributeDirectory) == 0 ||
      (folder_info.attributes & platform::kAttributeReparsePoint) != 0) {
    return;
  }

  // Ordinary users can write the log folder, so the folder checked above may have been swapped for
  // a link or junction since. It is opened as itself, and every name below is examined and
  // deleted inside the folder opened here, never through its path again. A link, or anything else
  // found in its place now, is left alone as it would have been above.
  std::unique_ptr<platform::Directory> directory = file_system.OpenDirectory(folder, &error);
  if (!directory) {
    if (error.code != platform::kErrorStoppedOnSymlink && error.code != platform::kErrorDirectory &&
        error.code != platform::kErrorFileNotFound && error.code != platform::kErrorPathNotFound) {
      LogEvent(kLevelError, kPurgeDiagnosticFilesEvents, kStepFileSystemError,
               EventCode(error.code));
    }
    return;
  }

  const platform::FileTime now = platform::UnixMsToFileTime(clock.UnixMs());
  const platform::FileTime cut_off = now > kMaxAgeTicks ? now - kMaxAgeTicks : 0;

  // A listing that fails part way ends the purge, but the files it did list are handled first;
  // the others wait for the next start.
  std::vector<platform::DirectoryEntry> entries;
  const bool listed = directory->List(&entries, &error);
  const platform::Error list_error = error;
  for (const platform::DirectoryEntry& entry : entries) {
    if (!IsCandidate(entry.path, folder)) continue;
    platform::FileInfo info;
    if (!directory->GetEntryInfo(entry.path.filename(), &info, &error)) continue;
    // A hard link shares its attributes with a file elsewhere, which the purge must not touch.
    if ((info.attributes & (platform::kAttributeDirectory | platform::kAttributeReparsePoint)) !=
            0 ||
        platform::HasOtherNames(info)) {
      continue;
    }
    error = {};
    if (!PurgeFile(*directory, entry, info, cut_off, &error)) ReportFile(entry.path, error.code);
  }
  if (!listed) {
    LogEvent(kLevelError, kPurgeDiagnosticFilesEvents, kStepFileSystemError,
             EventCode(list_error.code));
  }
}

}  // namespace

void PurgeDiagnosticFiles(platform::FileSystem& file_system, platform::Clock& clock,
                          const std::filesystem::path& log_directory) {
  try {
    Purge(file_system, clock, log_directory);
  } catch (...) {
    LogEvent(kLevelError, kPurgeDiagnosticFilesEvents, kStepOtherError, 0);
  }
}

}  // namespace bootrelay
