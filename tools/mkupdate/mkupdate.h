// mkupdate: publishes a release for the update server. Copies the release's files into the
// served layout and writes the two update lists that name them.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "platform/file_system.h"
#include "platform/sha256.h"
#include "tools/mkupdate/release_lists.h"

namespace mkupdate {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the release was refused or could not be published
inline constexpr int kExitUsage = 2;

struct Services {
  platform::FileSystem& files;
  platform::HashProvider& hashes;
};

// Runs one command line (without the program name). Normal output goes to `out`, diagnostics to
// `err`; returns the exit code.
int RunMkupdate(std::span<const std::string> args, Services& services, std::ostream& out,
                std::ostream& err);

}  // namespace mkupdate
