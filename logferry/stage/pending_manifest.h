// The pending manifest beside each queued package ("<package>.tvlog.manifest"), lines ended by
// CR LF. Line 1 is the LegacyId the package is sent with; every further line names one log file
// the package carries, with the size and last-write time it had when collected, so that after the
// upload exactly the files still unchanged are deleted:
//   "<relative path with '/'>\t<size>\t<last-write ticks>"   single-byte text (each character
//                                                           one byte, U+0000 to U+00FF)
//   "\t<relative path>\t<size>\t<last-write ticks>"          any other path: UTF-8 with '%', TAB,
//                                                           CR and LF written "%25", "%09",
//                                                           "%0D", "%0A"
// A reader of single-byte lines only finds an empty path in the second form and skips the line,
// so manifests of either age read as they always did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "logferry/collect/collect.h"
#include "platform/file_system.h"

namespace logferry {

// What one log line of a manifest records.
struct ManifestEntry {
  std::u16string relative_path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last-write time in file-time ticks

  bool operator==(const ManifestEntry&) const = default;
};

// The log line of `log`, without its CR LF, in the form its path needs; nullopt for a path that is
// not valid UTF-16. parse_manifest_line gives back the path, size and time of every line made
// from a non-empty path.
[[nodiscard]] std::optional<std::string> format_manifest_line(const CollectedLog& log);

// A log line of a manifest, without its line end, in either form; nullopt when it is malformed (no
// two TABs, a number without digits or outside 64 bits, a bad escape or invalid UTF-8 in the
// marked form). The numbers are read as the standard library's decimal conversion reads them.
// Whether the path is safe to use is the caller's question.
[[nodiscard]] std::optional<ManifestEntry> parse_manifest_line(std::string_view line);

// Creates or truncates the manifest and writes the LegacyId line and one line per log of the
// batch, in batch order, then flushes and closes it. True only when the file was opened and every
// byte written and flushed; after a failed write a partial file may stay behind. A log whose
// relative path is not single-byte text without TAB or line ends gets the UTF-8 form; a LegacyId
// that cannot be stored, or a path that is not valid UTF-16, fails before the file is created.
[[nodiscard]] bool write_pending_manifest(platform::FileSystem& files,
                                          const std::filesystem::path& manifest_path,
                                          std::u16string_view legacy_id, const LogBatch& batch);

// The manifest's first line (up to the first LF, one CR before it dropped; to the end of the file
// when there is no LF), each byte widened to one UTF-16 unit. False when the file cannot be opened
// or read (a link, FIFO or device in its place is not opened), holds no bytes at all or a first
// line over 64 KiB; the line itself may be empty.
[[nodiscard]] bool read_manifest_id(platform::FileSystem& files,
                                    const std::filesystem::path& manifest_path,
                                    std::u16string* legacy_id);

// After the package was accepted: deletes each log file the manifest (at `manifest_path` in
// `queue_files`) lists whose size and last-write time are still the recorded ones, and that no
// other process holds open (Directory::RemoveUnchangedFile says what POSIX cannot tell). TRL is
// opened in `files` and every name is resolved from it through folders held open, so a link or
// junction anywhere (TRL itself included) is never followed. Lines that are malformed (no two
// TABs, a number without digits or outside 64 bits, a bad escape), that name an unsafe path
// (empty, a drive or ':', a leading separator, an empty, "." or ".." element) or anything but a
// regular file, are skipped. Reading stops at a line over 64 KiB. Reports nothing: a manifest that
// cannot be read deletes nothing and a failed deletion leaves the file for the next run.
void delete_uploaded_logs(platform::FileSystem& files,
                          const std::filesystem::path& program_directory,
                          platform::FileSystem& queue_files,
                          const std::filesystem::path& manifest_path);

}  // namespace logferry
