// The held folder of the POSIX file system (Directory), and the listing it shares with the path
// calls.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/file_system.h"

namespace platform::internal {

// The folder `path` (relative to `dirfd`; AT_FDCWD: a path) itself, reported as `reported_path`.
// A link at its last element is refused (kErrorStoppedOnSymlink), anything else that is not a
// folder too (kErrorDirectory).
std::unique_ptr<Directory> OpenDirectoryAt(int dirfd, const std::filesystem::path& path,
                                           const std::filesystem::path& reported_path,
                                           Error* error);

// Reads the entries of an open directory stream (named `folder` in the results) and closes it.
bool ReadEntries(DIR* dir, const std::filesystem::path& folder,
                 std::vector<DirectoryEntry>* entries, Error* error);

}  // namespace platform::internal
