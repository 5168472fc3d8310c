// tvlog: the package inspector. Lists, verifies and extracts ".tvlog" packages.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "logferry/package/package.h"

namespace tvlog {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a package failed a check or could not be extracted
inline constexpr int kExitUsage = 2;

// Runs one command line (without the program name). Normal output goes to `out`, diagnostics to
// `err`; returns the exit code, for several packages the worst of theirs.
int RunTvlog(std::span<const std::string> args, logferry::PackageServices& services,
             std::ostream& out, std::ostream& err);

// True when an archive path that passed the package's own rule may also become a file name on
// Windows and POSIX alike: every element (split at '/' and '\', runs of separators counting as
// one) passes platform::IsPortableFileName: no control characters, none of < > : " | ? *, no
// element ending in '.' or ' ', and no device name (CON, "nul.txt", CLOCK$, COM1-9, LPT1-9, ...).
[[nodiscard]] bool IsExtractablePath(std::u16string_view archive_path);

}  // namespace tvlog
