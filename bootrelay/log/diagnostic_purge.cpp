#include "bootrelay/log/diagnostic_purge.h"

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

constexpr platform::FileTime kMaxAgeTicks =
    platform::FileTime{kDiagnosticFileMaxAgeDays} * 24 * 60 * 60 * 1000 * platform::kFileTimeTicksPerMs;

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

// Deletes `file` unless it is younger than the cut-off. Returns false with `error` when the file
// could not be examined or deleted.
bool PurgeFile(platform::FileSystem& file_system, const platform::DirectoryEntry& entry,
               const platform::FileInfo& info, platform::FileTime cut_off, platform::Error* error) {
  platform::FileTime last_write = 0;
  if (entry.info) {
    last_write = entry.info->last_write_time;
  } else {
    platform::FileInfo fresh;
    if (!file_system.GetFileInfo(entry.path, &fresh, error)) return false;
    last_write = fresh.last_write_time;
  }
  if (last_write >= cut_off) return true;
  if ((info.attributes & platform::kAttributeReadOnly) != 0) {
    platform::Error ignored;
    (void)file_system.SetAttributes(entry.path, platform::kAttributeNormal, &ignored);
  }
  if (file_system.RemoveFile(entry.path, error)) return true;
  return error->code == platform::kErrorFileNotFound;  // gone already counts as deleted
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

  const platform::FileTime now = platform::UnixMsToFileTime(clock.UnixMs());
  const platform::FileTime cut_off = now > kMaxAgeTicks ? now - kMaxAgeTicks : 0;

  std::vector<platform::DirectoryEntry> entries;
  if (!file_system.ListDirectory(folder, &entries, &error)) {
    LogEvent(kLevelError, kPurgeDiagnosticFilesEvents, kStepFileSystemError, EventCode(error.code));
    return;
  }
  for (const platform::DirectoryEntry& entry : entries) {
    if (!IsCandidate(entry.path, folder)) continue;
    platform::FileInfo info;
    if (!file_system.GetFileInfo(entry.path, &info, &error)) continue;
    if ((info.attributes & (platform::kAttributeDirectory | platform::kAttributeReparsePoint)) != 0) {
      continue;
    }
    error = {};
    if (!PurgeFile(file_system, entry, info, cut_off, &error)) ReportFile(entry.path, error.code);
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
