// The pending manifest beside each queued package ("<package>.tvlog.manifest"): single-byte text
// (each character one byte, U+0000 to U+00FF), lines ended by CR LF. Line 1 is the LegacyId the
// package is sent with; every further line names one log file the package carries, as
// "<relative path with '/'>\t<size>\t<last-write ticks>", so that after the upload exactly the
// files still unchanged are deleted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "logferry/collect/collect.h"
#include "platform/file_system.h"

namespace logferry {

// Creates or truncates the manifest and writes the LegacyId line and one line per log of the
// batch, in batch order, then flushes and closes it. True only when the file was opened and every
// byte written and flushed; after a failed write a partial file may stay behind. A log whose
// relative path cannot be stored (a character above U+00FF, a TAB or a line end) is left out
// rather than failing the whole batch: the package still carries it, it is not deleted after the
// upload, and it is collected and sent again next time. A LegacyId that cannot be stored fails
// before the file is created.
[[nodiscard]] bool write_pending_manifest(platform::FileSystem& files,
                                          const std::filesystem::path& manifest_path,
                                          std::u16string_view legacy_id, const LogBatch& batch);

// The manifest's first line (up to the first LF, one CR before it dropped; to the end of the file
// when there is no LF), each byte widened to one UTF-16 unit. False when the file cannot be opened
// or read, or holds no bytes at all; the line itself may be empty.
[[nodiscard]] bool read_manifest_id(platform::FileSystem& files,
                                    const std::filesystem::path& manifest_path,
                                    std::u16string& legacy_id);

// After the package was accepted: deletes each log file the manifest lists whose size and
// last-write time are still the recorded ones. Lines that are malformed (no two TABs, a number
// without digits or outside 64 bits), that name an unsafe path (empty, a drive or ':', a leading
// separator, an empty, "." or ".." element) or a path through a link, or that name anything but a
// regular file, are skipped. Reports nothing: a manifest that cannot be read deletes nothing and a
// failed deletion leaves the file for the next run.
void delete_uploaded_logs(platform::FileSystem& files,
                          const std::filesystem::path& program_directory,
                          const std::filesystem::path& manifest_path);

}  // namespace logferry
