// The held folder of the Win32 file system (Directory), opened by path.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/file_system.h"

namespace platform::internal {

// The folder `path` itself, by its full path: the caller trusts the folders above it. A link or
// junction at the path is refused (kErrorStoppedOnSymlink), anything else that is not a folder
// too (kErrorDirectory).
std::unique_ptr<Directory> OpenWin32Directory(const std::filesystem::path& path, Error* error);

}  // namespace platform::internal
