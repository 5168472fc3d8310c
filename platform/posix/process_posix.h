// What the POSIX process services add to platform/process.h: where the named locks live.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/process.h"

namespace platform {

// The directory of the lock files, one per lock name. Fixed, so that every process of the
// machine finds the same file for a name; world-writable with the sticky bit on the systems we
// run on.
inline constexpr const char* kPosixLockDirectory = "/run/lock";

namespace internal {

// Process services whose lock files live in `lock_directory` instead of kPosixLockDirectory, so
// that tests can lay out what they need there.
std::unique_ptr<ProcessServices> NewProcessServicesForLockDirectory(
    std::filesystem::path lock_directory);

}  // namespace internal
}  // namespace platform
