// Finding the program folder, the installation's user identifier and the product's log files.
// Everything here only reads the file system and reports no error: failures give the documented
// fallback results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"

namespace logferry {

// Larger log files are left where they are and only counted.
inline constexpr std::uint64_t kMaxCollectedLogSize = 62914560;
// Longest user folder name accepted as the identifier.
inline constexpr std::size_t kMaxLegacyIdLength = 32;
// The identifier when no single valid user folder is marked.
inline constexpr std::u16string_view kUnknownLegacyId = u"unknown";

// One product log file as the directory walk reported it. Its full path is the log folder joined
// with `relative_path`: the walk enters no linked folder, so that is the path it found. Only the
// relative path is kept, and as text, since a large tree's list holds one record per file.
struct CollectedLog {
  // Below the log folder, as UTF-16 text with '/' between the names (the form the package and the
  // pending manifest store); just the name for a top-level file.
  std::u16string relative_path;
  std::uint64_t size = 0;     // bytes, from the walk
  std::int64_t modified = 0;  // last-write time in file-time ticks, from the walk
  platform::FileId id;        // which file the walk found, so packing takes no other
};

// Log files in the order they are packed (sorted by relative path).
using LogBatch = std::vector<CollectedLog>;

struct CollectedLogs {
  std::vector<CollectedLog> logs;    // sorted with compare_paths on the relative paths
  std::uint64_t oversize_count = 0;  // files skipped for being larger than kMaxCollectedLogSize
};

// The folders below the program folder.
std::filesystem::path log_directory(const std::filesystem::path& program_directory);        // TRL
std::filesystem::path user_data_directory(const std::filesystem::path& program_directory);  // TRD

// The folder that holds the running executable; empty when the executable's path cannot be had.
[[nodiscard]] std::filesystem::path locate_program_directory(platform::ProcessServices& process);

// The name of the one user folder in TRD that holds an entry "user.trd" (of any kind), when that
// name is 1 to 32 characters of 0-9, A-Z, a-z, '_' and '-'. "unknown" when there is no such folder,
// when there are two or more, when the marked folder's name is not valid, or when TRD cannot be
// listed. Never empty.
[[nodiscard]] std::u16string find_legacy_id(platform::FileSystem& files,
                                            const std::filesystem::path& program_directory);

// Every regular file below TRL (recursively) of at most kMaxCollectedLogSize bytes, with size, time
// and file ID as the walk reported them; no file is opened. The walk goes from TRL down through
// folders held open, by name, never through a link or junction: links are never collected, linked
// folders never entered, and a TRL that is itself a link is not walked. FIFOs, sockets and devices
// are left alone. A folder that cannot be entered for access denied (or that became a link
// meanwhile) is skipped; any other error ends the walk, keeping what was found. A missing TRL
// gives an empty result.
[[nodiscard]] CollectedLogs collect_logs(platform::FileSystem& files,
                                         const std::filesystem::path& program_directory);

// The order of paths: character by character, where a run of separators ('\' or '/', mixed, any
// number) is one separator that sorts before every other character, other characters compare by
// UTF-16 code unit, and a path that ends first sorts first. Negative, 0 or positive like
// std::u16string_view::compare. Paths are compared as written, so callers compare paths that share
// their root: relative paths, or the entries of one folder.
[[nodiscard]] int compare_paths(std::u16string_view a, std::u16string_view b);

// The full path of a collected log: `log_folder` joined with its relative path. nullopt when the
// relative path is not valid UTF-16, which a collected one always is.
[[nodiscard]] std::optional<std::filesystem::path> collected_log_path(
    const std::filesystem::path& log_folder, const CollectedLog& log);

}  // namespace logferry
