#include "bootrelay/environment/environment.h"

#include <memory>
#include <string>
#include <utility>

#include "bootrelay/log/log_events.h"
#include "bootrelay/log/log_writer.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 1;
constexpr int kVersionBuild = 9;
constexpr int kVersionRevision = 513;

constexpr const char* kProbeFileName = "~check.tmp";
// How many other probe names ("~check.1.tmp", ...) are tried when "~check.tmp" cannot be had.
constexpr int kOtherProbeNames = 8;

ProgramPaths g_program_paths;

constexpr const char* kLogNotStartedInTrl =
    "the diagnostic log cannot be started in the TRL folder beside the program";

// Why the log cannot start when ResolveProgramPaths fails at `step`, for a person.
const char* PathFailureReason(std::uint32_t step) {
  switch (step) {
    case 5:
      return "the diagnostic log cannot be started: the program's folder accepts no new files";
    case 6:
      return kLogNotStartedInTrl;
    case 10:
      return "the diagnostic log cannot be started: the TEMP folder beside the program cannot be "
             "used";
    default:
      return "the diagnostic log cannot be started: the program's own path cannot be read";
  }
}

// Writes the failure event of ResolveProgramPaths's `step` and, when asked for, its reason;
// false, so a failing check can end with `return PathFailure(...)`.
bool PathFailure(std::uint32_t step, std::string* reason) {
  LogEvent(kLevelError, kResolveProgramPathsEvents, step);
  if (reason != nullptr) *reason = PathFailureReason(step);
  return false;
}

bool PathExists(platform::FileSystem& file_system, const std::filesystem::path& path) {
  platform::FileInfo info;
  platform::Error error;
  return file_system.GetFileInfo(path, &info, &error);
}

// Creates `directory` and its missing parents. False when a creation failed.
bool CreateDirectories(platform::FileSystem& file_system, const std::filesystem::path& directory) {
  if (directory.empty() || PathExists(file_system, directory)) return true;
  const std::filesystem::path parent = directory.parent_path();
  bool created = true;
  if (!parent.empty() && parent != directory) created = CreateDirectories(file_system, parent);
  platform::Error error;
  if (!file_system.MakeDirectory(directory, &error) &&
      error.code != platform::kErrorAlreadyExists) {
    created = false;
  }
  return created;
}

}  // namespace

const ProgramPaths& CurrentProgramPaths() { return g_program_paths; }

std::u16string VersionText() {
  // Each of the first three numbers right-aligned in a field of width two.
  auto width2 = [](int value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? " " + text : text;
  };
  return platform::WidenAscii("Version " + width2(kVersionMajor) + "." + width2(kVersionMinor) +
                              "." + width2(kVersionBuild) + " [rev:" +
                              std::to_string(kVersionRevision) + "]");
}

std::string PlainVersionText() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionBuild) + " [rev:" + std::to_string(kVersionRevision) + "]";
}

bool ProbeWritable(platform::Directory& folder) {
  for (int attempt = 0; attempt <= kOtherProbeNames; ++attempt) {
    std::filesystem::path name = kProbeFileName;
    if (attempt > 0) name.replace_extension(std::to_string(attempt) + ".tmp");
    for (bool removed = false;;) {
      platform::Error error;
      auto file =
          folder.OpenFile(name, platform::FileAccess::kWrite, platform::FileDisposition::kCreateNew,
                          {.share = platform::kShareNone,
                           .create_attributes = platform::kAttributeTemporary,
                           .delete_on_close = true},
                          &error);
      if (file) {
        (void)file->Close(&error);
        return true;
      }
      const bool taken =
          error.code == platform::kErrorFileExists || error.code == platform::kErrorAlreadyExists;
      if (!taken) return false;
      if (removed ||
          (!folder.RemoveFile(name, &error) && !folder.RemoveEmptyDirectory(name, &error))) {
        break;  // the name cannot be had: the next one
      }
      removed = true;
    }
  }
  return false;
}

bool ProbeWritable(platform::FileSystem& file_system, const std::filesystem::path& directory) {
  platform::Error error;
  const std::unique_ptr<platform::Directory> folder = file_system.OpenDirectory(directory, &error);
  return folder != nullptr && ProbeWritable(*folder);
}

int EnsureWritableDirectory(platform::FileSystem& file_system,
                            const std::filesystem::path& directory) {
  LogEvent(kLevelInfo, kEnsureWritableDirectoryEvents, 1);
  // A path whose existence cannot be told counts as not created.
  if (!CreateDirectories(file_system, directory) && !PathExists(file_system, directory)) {
    return kDirectoryNotCreated;
  }
  // Ordinary users may write below the program folder (Logferry, which runs with their rights,
  // empties TRL and fills TEMP): a link or junction in the directory's place would send this
  // elevated process's files wherever it points, so it is refused like a directory that accepts
  // no files. So is anything else that is not a directory. The directory stays open while it is
  // examined, and its attributes are changed through that handle, never through the path.
  platform::Error error;
  const std::unique_ptr<platform::Directory> opened = file_system.OpenDirectory(directory, &error);
  if (!opened && (error.code == platform::kErrorStoppedOnSymlink ||
                  error.code == platform::kErrorDirectory)) {
    return kDirectoryNotWritable;
  }
  if (!opened) return kDirectoryAttributesUnreadable;
  if (ProbeWritable(*opened)) return kDirectoryWritable;

  platform::FileInfo info;
  if (!opened->GetInfo(&info, &error)) return kDirectoryAttributesUnreadable;
  if ((info.attributes & platform::kAttributeReadOnly) != 0 &&
      !opened->SetAttributes(info.attributes & ~platform::kAttributeReadOnly, &error)) {
    return kDirectoryReadOnlyNotCleared;
  }
  return ProbeWritable(*opened) ? kDirectoryWritable : kDirectoryNotWritable;
}

bool ResolveProgramPaths(EnvironmentServices& services, ProgramPaths* paths, std::string* reason) {
  LogEvent(kLevelInfo, kResolveProgramPathsEvents, 1);
  *paths = ProgramPaths{};

  platform::Error error;
  if (!services.process.GetModulePath(&paths->executable, &error)) {
    return PathFailure(2, reason);
  }
  if (paths->executable.empty()) {
    return PathFailure(3, reason);
  }
  const auto stem = platform::PathToUtf16(paths->executable.filename().stem());
  if (!stem || stem->empty()) {
    return PathFailure(4, reason);
  }
  paths->program_stem = *stem;
  paths->program_directory = paths->executable.parent_path();
  if (!ProbeWritable(services.file_system, paths->program_directory)) {
    return PathFailure(5, reason);
  }
  paths->log_directory = paths->program_directory / "TRL";
  paths->temp_directory = paths->program_directory / "TEMP";
  if (EnsureWritableDirectory(services.file_system, paths->log_directory) != kDirectoryWritable) {
    return PathFailure(6, reason);
  }
  if (EnsureWritableDirectory(services.file_system, paths->temp_directory) != kDirectoryWritable) {
    return PathFailure(10, reason);
  }
  return true;
}

bool StartEnvironment(EnvironmentServices& services, std::string* reason) {
  LogEvent(kLevelInfo, kStartEnvironmentEvents, 1);
  ProgramPaths paths;
  if (!ResolveProgramPaths(services, &paths, reason)) return false;
  g_program_paths = std::move(paths);
  if (!StartLog(VersionText(), LogDirectory(), ProgramStem())) {
    LogEvent(kLevelError, kStartEnvironmentEvents, 2);
    if (reason != nullptr) *reason = kLogNotStartedInTrl;
    return false;
  }
  return true;
}

namespace {
platform::GraphicsServices* g_started_graphics = nullptr;  // main thread only
}  // namespace

bool InitialiseServices(platform::GraphicsServices& graphics) {
  LogEvent(kLevelInfo, kInitialiseServicesEvents, 1);
  g_started_graphics = &graphics;
  platform::GraphicsStep failed{};
  if (!graphics.Start(&failed)) {
    // The event steps follow the entry: the apartment is step 2.
    LogEvent(kLevelError, kInitialiseServicesEvents, static_cast<std::uint32_t>(failed) + 1);
    return false;
  }
  return true;
}

void ShutdownEnvironment() {
  LogEvent(kLevelInfo, kShutdownEnvironmentEvents, 1);
  if (g_started_graphics != nullptr) std::exchange(g_started_graphics, nullptr)->Stop();
  EndLog();
}

}  // namespace bootrelay
