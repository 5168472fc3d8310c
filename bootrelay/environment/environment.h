// The process environment of Bootrelay: program paths, the log and temporary directories, the
// diagnostic log, and the process's platform services.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "platform/graphics_services.h"
#include "platform/process.h"

namespace bootrelay {

// The services the environment uses; the caller owns them.
struct EnvironmentServices {
  platform::FileSystem& file_system;
  platform::ProcessServices& process;
};

// Where the program lives; set once by StartEnvironment.
struct ProgramPaths {
  std::filesystem::path executable;         // full path of the running executable
  std::u16string program_stem;              // `ProgramStem`: file name without its last extension
  std::filesystem::path program_directory;  // `ProgramDirectory`: the executable's folder
  std::filesystem::path log_directory;      // `LogDirectory`: ProgramDirectory/TRL
  std::filesystem::path temp_directory;     // `TempDirectory`: ProgramDirectory/TEMP
};

// The process-wide values StartEnvironment set (empty before).
const ProgramPaths& CurrentProgramPaths();
inline const std::filesystem::path& ProgramDirectory() {
  return CurrentProgramPaths().program_directory;
}
inline const std::u16string& ProgramStem() { return CurrentProgramPaths().program_stem; }
inline const std::filesystem::path& LogDirectory() { return CurrentProgramPaths().log_directory; }
inline const std::filesystem::path& TempDirectory() { return CurrentProgramPaths().temp_directory; }

// "Version  1. 1. 9 [rev:513]": the first line of each log block names the build.
std::u16string VersionText();
// "1.1.9 [rev:513]": the same numbers for --version.
std::string PlainVersionText();

// Results of EnsureWritableDirectory.
inline constexpr int kDirectoryWritable = 0;
inline constexpr int kDirectoryNotCreated = -10;
inline constexpr int kDirectoryAttributesUnreadable = -20;
inline constexpr int kDirectoryReadOnlyNotCleared = -30;
inline constexpr int kDirectoryNotWritable = -40;

// True when a new file "~check.tmp" can be created in the held `folder`. It is deleted on close,
// so it is gone again at once and also when the process dies meanwhile. Every user can write TRL
// and TEMP: whatever is planted under the name (a file, a link, an empty folder) is removed
// through the held folder, never through a path, and the probe made once more; what cannot be
// removed (a folder with entries, a file held open) makes the probe take the next of
// "~check.1.tmp" ... "~check.8.tmp", so nothing planted there stops every later start.
[[nodiscard]] bool ProbeWritable(platform::Directory& folder);
// ProbeWritable of the directory `directory`, held open for the probe; false when it cannot be
// opened as a directory.
[[nodiscard]] bool ProbeWritable(platform::FileSystem& file_system,
                                 const std::filesystem::path& directory);

// Makes `directory` (and missing parents) exist and accept new files. A directory that refuses
// the probe and is read-only has only that attribute cleared (through a handle of the directory)
// and is probed again; one that passes the first probe keeps its attributes. A link or junction
// in the directory's place, or a file, is refused with kDirectoryNotWritable. Returns one of the
// kDirectory* codes.
[[nodiscard]] int EnsureWritableDirectory(platform::FileSystem& file_system,
                                          const std::filesystem::path& directory);

// Finds the executable and fills `paths`; the program directory must accept new files and the
// log and temporary directories are prepared. False (one event) at the first failing check, with
// `*reason` (when given) saying in English which check failed.
[[nodiscard]] bool ResolveProgramPaths(EnvironmentServices& services, ProgramPaths* paths,
                                       std::string* reason = nullptr);

// Resolves the program paths (making them the process-wide values) and starts the diagnostic log
// in LogDirectory, named after ProgramStem. True when the paths are set, both directories are
// usable and the log is open; else `*reason` (when given) says in English what stood in the way.
[[nodiscard]] bool StartEnvironment(EnvironmentServices& services, std::string* reason = nullptr);

// Sets up the process's services: `graphics` (on Windows DPI unaware, a single-threaded COM
// apartment, the Direct2D, DirectWrite and imaging factories; nothing on POSIX). False, with the
// event of the step that failed, when one cannot be made. Main thread only.
[[nodiscard]] bool InitialiseServices(platform::GraphicsServices& graphics);

// Releases what InitialiseServices created (safe after it failed) and ends the diagnostic log with
// its trailer.
void ShutdownEnvironment();

}  // namespace bootrelay
