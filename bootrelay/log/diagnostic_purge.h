// Removal of old ".patdiag" files from the PatDiagnostic folder of the log directory.
#pragma once

#include <filesystem>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace bootrelay {

inline constexpr int kDiagnosticFileMaxAgeDays = 30;

// Deletes every "*.patdiag" file directly inside <log_directory>/PatDiagnostic whose last write is
// more than 30 days before now (read-only ones too). A missing folder, or one that is not a plain
// directory (a file, a link or junction), is left alone without a record. A file that cannot be
// examined or deleted is reported with its name sealed and the others are still handled; a
// failure of the folder itself ends the purge with an event. Never fails its caller.
void PurgeDiagnosticFiles(platform::FileSystem& file_system, platform::Clock& clock,
                          const std::filesystem::path& log_directory);

}  // namespace bootrelay
