// Test support: what the system the tests run on can do, so that a test of a behaviour the
// system cannot show skips (or leaves out that case) instead of failing.
#pragma once

#include <cstdint>
#include <filesystem>

namespace platform::testing {

// The attribute bits the file system interface promises on every platform: read-only, directory
// and reparse point. Tests compare these; the others are each system's own (Windows sets the
// archive bit on new files, Wine reports it on every file, POSIX reports "normal" for none).
inline constexpr std::uint32_t kPortableAttributes = 0x1 | 0x10 | 0x400;

// The call that a failed open of a file by its path names in the file system's error text: the
// system's own call (the Windows back end's, or POSIX's openat).
#ifdef _WIN32
inline constexpr const char* kOpenCallName = "CreateFileW";
#else
inline constexpr const char* kOpenCallName = "openat";
#endif

// Why a test of link handling did not run.
inline constexpr const char* kNoLinksHere =
    "this system makes no symbolic links here (Wine creates none; Windows needs the "
    "symbolic-link privilege or developer mode)";

// Makes `link` a symbolic link to `target`, a directory link when `to_directory` (Windows tells
// the two kinds apart). False when no link could be made: Windows without the right to make one,
// and Wine, whose CreateSymbolicLinkW reports success without making anything.
[[nodiscard]] bool MakeLink(const std::filesystem::path& target,
                            const std::filesystem::path& link, bool to_directory = false);

// Whether `path` itself is a symbolic link (a reparse point on Windows).
[[nodiscard]] bool IsLink(const std::filesystem::path& path);

// Moves the file or folder `from` to `to` the way another user's process could while this
// process holds it open: its handles' share modes do not stop the move. POSIX has no share modes.
// Under Wine the move is made by the Linux kernel itself, past Wine's share checks, standing in
// for what Windows lets another user do to a held folder (empty it and make it a mount point);
// false on Windows, which refuses the move.
[[nodiscard]] bool MoveAroundShareModes(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// True when the tests run inside Wine.
[[nodiscard]] bool RunningUnderWine();

}  // namespace platform::testing
