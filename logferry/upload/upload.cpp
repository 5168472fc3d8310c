#include "logferry/upload/upload.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "logferry/app/status_texts.h"
#include "logferry/collect/collect.h"
#include "logferry/stage/pending_manifest.h"
#include "logferry/stage/stage.h"
#include "platform/folder_file_system.h"
#include "platform/text.h"

namespace logferry {
namespace {

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool is_hex_digit(char16_t c) {
  return is_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The time stamp and the GUID of a package name "<14 digits>_<8-4-4-4-12 hex digits>". Both go
// into the request as they are (a header value and the last element of the path), so nothing
// but digits, hex digits and the hyphens of the GUID form is let through.
bool split_package_stem(std::u16string_view stem, std::u16string_view& time_stamp,
                        std::u16string_view& guid) {
  if (stem.size() != kPackageNameLength || stem[kTimeStampLength] != u'_') return false;
  time_stamp = stem.substr(0, kTimeStampLength);
  guid = stem.substr(kTimeStampLength + 1);
  if (!std::all_of(time_stamp.begin(), time_stamp.end(), is_digit)) return false;
  for (std::size_t i = 0; i < guid.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? guid[i] != u'-' : !is_hex_digit(guid[i])) return false;
  }
  return true;
}

// The first failing HTTP call's error, kept while every later step is skipped.
class FirstError {
 public:
  [[nodiscard]] bool failed() const { return failed_; }
  // Records `error` unless one is already recorded; always false.
  bool record(const platform::Error& error) {
    if (!failed_) first_ = error;
    failed_ = true;
    return false;
  }
  [[nodiscard]] std::uint32_t code() const { return first_.code; }
  // The first error in words: the HTTP client's reason, or the platform's for other codes.
  [[nodiscard]] std::string reason() const {
    if (!failed_) return {};
    const std::string http = platform::HttpErrorReason(first_);
    return http.empty() ? platform::ErrorReason(first_) : http;
  }

 private:
  bool failed_ = false;
  platform::Error first_;
};

// Streams the open package's bytes as the announced body, one fixed buffer at a time. Reading
// stops at the end of the file or when a read fails; the request then lacks bytes it announced
// and receiving its response fails.
void send_body(platform::File& package, platform::HttpRequest& request, FirstError& failure) {
  std::vector<std::uint8_t> buffer(kUploadChunkSize);
  platform::Error error;
  for (;;) {
    std::size_t read = 0;
    if (!package.Read(buffer, &read, &error) || read == 0) return;
    std::size_t written = 0;
    if (!request.WriteData(std::span(buffer).first(read), &written, &error)) {
      failure.record(error);
      return;
    }
    if (written != read) {
      // A client that took fewer bytes than given reports no error of its own.
      failure.record(error.code != 0 ? error : platform::Error{platform::kErrorWriteFault, {}});
      return;
    }
  }
}

struct QueuedPackage {
  std::u16string sort_key;
  std::filesystem::path path;
};

// The queue: "*.tvlog" regular files directly in the folder, oldest name first. A link, folder,
// FIFO or device of that name is no package and is never opened, so it cannot hold up the queue.
// A listing error ends the listing with what was read.
std::vector<QueuedPackage> list_queue(platform::FileSystem& files,
                                      const std::filesystem::path& upload_directory) {
  std::vector<platform::DirectoryEntry> entries;
  (void)files.ListDirectory(upload_directory, &entries, nullptr);
  std::vector<QueuedPackage> queue;
  for (platform::DirectoryEntry& entry : entries) {
    if (platform::PathToUtf16(entry.path.extension()) != kPackageExtension) continue;
    if (!entry.info || !platform::IsRegularFile(*entry.info)) continue;
    std::optional<std::u16string> key = platform::PathToUtf16(entry.path);
    if (!key) continue;  // a POSIX name that is no text cannot be a package name either
    queue.push_back({std::move(*key), std::move(entry.path)});
  }
  std::sort(queue.begin(), queue.end(), [](const QueuedPackage& a, const QueuedPackage& b) {
    return compare_paths(a.sort_key, b.sort_key) < 0;
  });
  return queue;
}

}  // namespace

bool is_sendable_legacy_id(std::u16string_view legacy_id) {
  return std::none_of(legacy_id.begin(), legacy_id.end(),
                      [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

UploadResult upload_package(UploadServices& services, const std::filesystem::path& package_path,
                            std::u16string_view legacy_id) {
  UploadResult result;
  platform::Error error;
  std::unique_ptr<platform::File> package = services.files.OpenFile(
      package_path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
      {.share = platform::kShareAll, .sequential_scan = true}, &error);
  std::uint64_t size = 0;
  if (package == nullptr || !package->GetSize(&size, &error)) {
    result.reason = "the package cannot be read: " + platform::ErrorReason(error);
    return result;
  }
  if (size < kMinUploadSize || size > kMaxUploadSize) {
    result.reason = "the package's size " + std::to_string(size) + " is outside " +
                    std::to_string(kMinUploadSize) + " to " + std::to_string(kMaxUploadSize);
    return result;
  }
  const std::optional<std::u16string> stem = platform::PathToUtf16(package_path.stem());
  std::u16string_view time_stamp;
  std::u16string_view guid;
  if (!stem || !split_package_stem(*stem, time_stamp, guid)) {
    result.reason = "the package's name is not a time stamp and a GUID";
    return result;
  }
  if (!is_sendable_legacy_id(legacy_id)) {
    result.reason = "the manifest's identifier cannot travel as a header";
    return result;
  }

  const std::u16string path = std::u16string(kUploadPathPrefix) + std::u16string(guid);
  const std::u16string headers = u"Content-Type: application/octet-stream\r\nX-Legacy-Created: " +
                                 std::u16string(time_stamp) + u"\r\nX-Legacy-ID: " +
                                 std::u16string(legacy_id) + u"\r\n";

  FirstError failure;
  const std::unique_ptr<platform::HttpSession> session =
      services.http.OpenSession(kUploadUserAgent, &error);
  if (session == nullptr) {
    failure.record(error);
  } else {
    (void)session->SetTimeouts(kUploadTimeouts, &error);
  }
  std::unique_ptr<platform::HttpConnection> connection;
  if (!failure.failed()) {
    connection = session->Connect(services.server_host, services.server_port, &error);
    if (connection == nullptr) failure.record(error);
  }
  std::unique_ptr<platform::HttpRequest> request;
  if (!failure.failed()) {
    request = connection->OpenRequest(u"PUT", path, {}, /*secure=*/true, &error);
    if (request == nullptr) failure.record(error);
  }
  if (!failure.failed() && (!request->AddHeaders(headers, &error) ||
                            !request->SendWithLength(static_cast<std::uint32_t>(size), &error))) {
    failure.record(error);
  }
  if (!failure.failed()) send_body(*package, *request, failure);
  std::uint32_t status = 0;
  if (!failure.failed() &&
      (!request->ReceiveResponse(&error) || !request->QueryStatusCode(&status, &error))) {
    failure.record(error);
  }
  if (!failure.failed()) {
    result.http_status = status;
    result.ok = status == 200 || status == 201;
    if (!result.ok) result.reason = "the server answered HTTP " + std::to_string(status);
  }
  result.windows_error = failure.code();
  if (failure.failed()) result.reason = failure.reason();
  return result;
}

bool send_pending(UploadServices& services, WorkerStatus& status,
                  const std::filesystem::path& program_directory,
                  platform::Directory& upload_folder,
                  const std::filesystem::path& upload_directory) {
  // Packages and manifests only through the folder held open, never through a link.
  platform::FolderFileSystem queue(upload_folder, upload_directory);
  UploadServices queued{queue, services.http, services.server_host, services.server_port,
                        services.server_origin};
  for (const QueuedPackage& package : list_queue(queue, upload_directory)) {
    const std::filesystem::path manifest = manifest_path_of(package.path);
    std::u16string legacy_id;
    if (!read_manifest_id(queue, manifest, &legacy_id) || !is_sendable_legacy_id(legacy_id)) {
      status.show_status(kTextManifestUnreadable);
      status.show_detail("the pending manifest " + platform::PathToDisplayText(manifest) +
                         " cannot be read or names no identifier that can be sent; the queue "
                         "waits until it is removed with its package");
      return false;
    }
    status.show_status(
        sending_text(platform::PathToUtf16(package.path.filename()).value_or(u"\uFFFD")));
    const UploadResult result = upload_package(queued, package.path, legacy_id);
    if (!result.ok) {
      status.show_status(send_failed_text(result.http_status, result.windows_error));
      status.show_detail("sending " + platform::PathToDisplayText(package.path.filename()) +
                         " to " + platform::Utf16ToUtf8(services.server_host).value_or("?") +
                         ":" + std::to_string(services.server_port) + " (" +
                         services.server_origin + "): " + result.reason);
      return false;
    }
    delete_uploaded_logs(services.files, program_directory, queue, manifest);
    if (!queue.RemoveFile(package.path, nullptr)) return false;
    (void)queue.RemoveFile(manifest, nullptr);
  }
  return true;
}

}  // namespace logferry
