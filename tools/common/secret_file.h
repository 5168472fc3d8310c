// Files that hold a secret: readable and writable by their owner alone from the moment they exist.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace tools {

// Creates `path` (it must not exist; a link there counts as existing and is never followed) with
// access for its owner only (mode 0600 whatever the umask), writes `bytes`, forces them to the
// disk and closes it. On failure a file this call created is removed again. The tools are Linux
// programs, so this has a POSIX implementation only.
[[nodiscard]] bool CreateOwnerOnlyFile(const std::filesystem::path& path, std::string_view bytes,
                                       platform::Error* error);

}  // namespace tools
