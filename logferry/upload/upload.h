// Sending the queue of pending packages: one HTTPS PUT per package, oldest first, and retiring
// each package the server accepted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "logferry/app/worker_status.h"
#include "logferry/reports/network_info_report.h"
#include "platform/file_system.h"
#include "platform/http_client.h"

namespace logferry {

inline constexpr std::u16string_view kUploadUserAgent = kReportUserAgent;
inline constexpr std::u16string_view kUploadPathPrefix = u"/lgLogUpload/v1/";
inline constexpr std::uint64_t kMinUploadSize = 64;
inline constexpr std::uint64_t kMaxUploadSize = 67108864;
// The body goes out in pieces of this size from one fixed buffer; the package is never held whole.
inline constexpr std::size_t kUploadChunkSize = 65536;
inline constexpr platform::HttpTimeouts kUploadTimeouts{
    .resolve_ms = 10000, .connect_ms = 10000, .send_ms = 30000, .receive_ms = 30000};

// What the sending step uses; the caller owns the services.
struct UploadServices {
  platform::FileSystem& files;  // where TRL is; upload_package opens the package here
  platform::HttpClient& http;
  std::u16string server_host;
  std::uint16_t server_port = 443;
  std::string server_origin;  // where host and port come from, for failure details
};

struct UploadResult {
  bool ok = false;                  // the server answered 200 or 201
  std::uint32_t http_status = 0;    // the response's status; 0 when none was had
  std::uint32_t windows_error = 0;  // the error of the first HTTP call that failed; 0 when none
  std::string reason;               // unless ok: why, in English (the library's words)
};

// True when `legacy_id` can travel as a header value: no control character (U+0000 to U+001F,
// U+007F), so no identifier can end its header line or start another.
[[nodiscard]] bool is_sendable_legacy_id(std::u16string_view legacy_id);

// PUTs the package at `package_path` to "/lgLogUpload/v1/" + its GUID with the header block
//   "Content-Type: application/octet-stream\r\nX-Legacy-Created: <time stamp>\r\n"
//   "X-Legacy-ID: <legacy_id>\r\n"
// and its size announced as Content-Length, streaming the file in kUploadChunkSize pieces.
// The package's name must be "<14 digits>_<8-4-4-4-12 hexadecimal GUID>.tvlog" and its size 64 to
// 67108864 bytes, and `legacy_id` sendable; otherwise, or when the file cannot be opened, nothing
// is sent and the result is (not ok, 0, 0). Changes no file and shows nothing.
[[nodiscard]] UploadResult upload_package(UploadServices& services,
                                          const std::filesystem::path& package_path,
                                          std::u16string_view legacy_id);

// Sends every package of the queue (the regular files "*.tvlog" directly in the upload folder,
// extension case-sensitive, in compare_paths order; links are not followed), each with the
// LegacyId of its pending manifest. The upload folder is reached only through `upload_folder`
// (held open; its path is `upload_directory`), TRL only through services.files. After the server
// accepted one: its unchanged log files are deleted, then the package, then its manifest. Stops at
// the first package that cannot be handled and returns false:
//  - its manifest cannot be read (or its identifier is not sendable): kTextManifestUnreadable is
//    shown and no request is made;
//  - the upload fails: send_failed_text(status, error) is shown, and the detail names the server,
//    where its address came from (services.server_origin) and the reason;
//  - the accepted package cannot be deleted: no new text.
// True when the queue was empty or every package was sent and removed. A failure to delete a
// manifest is ignored (remove_staging_leftovers takes it away at the next start).
[[nodiscard]] bool send_pending(UploadServices& services, WorkerStatus& status,
                                const std::filesystem::path& program_directory,
                                platform::Directory& upload_folder,
                                const std::filesystem::path& upload_directory);

}  // namespace logferry
