// Verified download: a file fetched from the update server is made complete under "<target>.part",
// checked, and renamed over the target in one step, so the target is always either the old file or
// the complete new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bootrelay/update/server_client.h"
#include "bootrelay/update/update_lists.h"
#include "platform/clock.h"

namespace bootrelay {

struct DownloadRequest {
  std::filesystem::path target;
  std::string path;  // server path from BuildDownloadPath
  platform::HttpConnection* connection = nullptr;
  bool secure = true;
  std::string expected_hash;  // SHA-256 hex, any letter case; empty: no hash check
  std::optional<std::uint64_t> expected_size;
  std::optional<platform::FileTime> file_time;  // last-write time given to the new file
  // When set, also receives the body's bytes exactly as they arrived; a body of more than
  // `body_limit` bytes then fails the download.
  std::string* body = nullptr;
  std::size_t body_limit = 0;
};

struct DownloadResult {
  std::uint32_t status = 0;  // HTTP status, 0 until one was read
  std::u16string error;      // empty unless the download failed
};

// GETs `request.path` (Accept: application/octet-stream) into "<target>.part", created anew and
// exclusively (a leftover one is removed first; when that name cannot be had, the first of
// "<target>.1.part" ... "<target>.8.part" that can), in 65,536-byte blocks hashed as they arrive.
// The target's folder is held open for the whole download and every file operation goes through
// it (platform::Directory): a link there, or that folder swapped for a link, is never followed;
// a folder that cannot be opened fails as the ".part" file's creation does. The
// body must be as long as its Content-Length (when announced) and the expected size (when set),
// and its SHA-256 must equal the expected hash (when given, letter case ignored). The data is
// flushed, the file time set, and the file renamed over the target; a read-only target has its
// read-only attribute cleared for a second attempt and put back when that fails too. True when
// the target now holds the complete, checked file (and `*request.body`, when asked for, the same
// bytes), or, with `body`, when only the rename was refused (access denied, sharing violation):
// the bytes received are then what counts, the target is left as it is and an info event (step
// 23, the rename's code) says so. On every failure the ".part" file is removed and one error
// event names the failing step.
[[nodiscard]] bool DownloadVerified(FileServices& services, const DownloadRequest& request,
                                    DownloadResult* result);

// Downloads "<category Main>/<token>/<remote_name>" to `target`, checked against `entry` (size,
// hash, time) when one is given. With `body`, the bytes received are kept there too, at most
// `body_limit` of them (DownloadRequest::body). A failed download writes one event with the HTTP
// status (0 when none was read) and, when `result` is given, sets it to that status and the
// reason.
[[nodiscard]] bool DownloadFile(UpdateClass& update_class, HttpSession& session,
                                std::string_view token, const std::filesystem::path& target,
                                const FileEntry* entry, std::string_view remote_name,
                                DownloadResult* result = nullptr, std::string* body = nullptr,
                                std::size_t body_limit = 0);

}  // namespace bootrelay
