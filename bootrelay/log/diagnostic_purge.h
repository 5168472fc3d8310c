// Removal of old ".patdiag" files from the PatDiagnostic folder of the log directory.
#pragma once

#include <filesystem>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace bootrelay {

inline constexpr int kDiagnosticFileMaxAgeDays = 30;

// Deletes every "*.patdiag" file directly inside <log_directory>/PatDiagnostic whose last write is
// more than 30 days before now (read-only ones too; one whose delete fails gets its read-only
// attribute back). A missing folder, or one that is not a plain directory (a file, a link or
// junction, also one swapped in after the check), is left alone without a record. The folder is
// opened once and every file is examined and deleted inside it, so nothing outside it is ever
// deleted. A file that cannot be examined or deleted is reported with its name sealed and the
// others are still handled; a failure of the folder itself ends the purge with an event, after the
// files already listed were handled. Never fails its caller.
void PurgeDiagnosticFiles(platform::FileSystem& file_system, platform::Clock& clock,
                          const std::filesystem::path& log_directory);

}  // namespace bootrelay
