#include "bootrelay/update/download.h"

#include <memory>
#include <vector>

#include "bootrelay/log/log_events.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

constexpr std::size_t kDownloadBlock = 65536;
constexpr std::string_view kAcceptHeader = "Accept: application/octet-stream\r\n";
constexpr std::string_view kDownloadCategory = "Main";

// Failure steps of DownloadVerified (event steps).
enum Step : std::uint32_t {
  kStepNoConnection = 2,
  kStepCreateTemporary = 3,
  kStepOpenRequest = 4,
  kStepSend = 5,
  kStepReceive = 6,
  kStepStatusCode = 7,
  kStepStatusRange = 8,
  kStepContentLength = 9,
  kStepRead = 11,
  kStepWrite = 12,
  kStepHashInit = 13,
  kStepHashUpdate = 14,
  kStepLengthMismatch = 15,
  kStepSizeMismatch = 16,
  kStepHashMismatch = 17,
  kStepRename = 18,
  kStepFileTime = 19,
  kStepRenamedAfterClearingReadOnly = 20,
  kStepAttributesNotRestored = 21,
  kStepBodyOverLimit = 22,
  // Not a failure: a list kept in memory whose file could not be replaced (another process holds
  // it without delete sharing, a folder stands in its place) is used as received all the same.
  kStepKeptInMemoryOnly = 23,
};

// How many other ".part" names are tried when the usual one cannot be had.
constexpr int kOtherTemporaryNames = 8;

void DownloadEvent(std::uint8_t level, std::uint32_t step, std::int64_t code = 0) {
  LogEvent(level, kDownloadFileEvents, step, code);
}

// "<target>.part", or with `attempt` > 0 "<target>.<attempt>.part".
std::filesystem::path TemporaryName(const std::filesystem::path& target, int attempt = 0) {
  std::filesystem::path temporary = target.filename();
  if (attempt > 0) temporary += "." + std::to_string(attempt);
  temporary += ".part";
  return temporary;
}

// One download in progress: owns the ".part" file until it is renamed or removed. Every file
// operation goes through `folder`, the target's folder held open: the lists' folder is writable
// by every user, and that folder swapped for a link meanwhile must not send this elevated
// process's creations, renames and removals wherever the link points.
class Transfer {
 public:
  Transfer(FileServices& services, platform::Directory& folder, const DownloadRequest& request,
           DownloadResult* result)
      : services_(services),
        folder_(folder),
        request_(request),
        result_(result),
        target_(request.target.filename()),
        temporary_(TemporaryName(request.target)) {}

  bool Run();

 private:
  // Closes and removes the ".part" file, stores `error` and writes the failure event with `code`.
  bool Abandon(std::uint32_t step, std::u16string error, std::int64_t code = 0) {
    (void)RemoveTemporary();
    DropBody();
    if (!error.empty()) result_->error = std::move(error);
    DownloadEvent(kLevelError, step, code);
    return false;
  }
  // As Abandon, but the event's code is the error of removing the ".part" file (0 when it was
  // removed): the event tells whether a failed download left its temporary file behind.
  bool AbandonWithRemovalCode(std::uint32_t step, std::u16string error) {
    const std::uint32_t code = RemoveTemporary();
    DropBody();
    if (!error.empty()) result_->error = std::move(error);
    DownloadEvent(kLevelError, step, code);
    return false;
  }
  // A failed download keeps no bytes.
  void DropBody() {
    if (request_.body != nullptr) request_.body->clear();
  }
  // Closes and removes the ".part" file; returns the error code of the removal, 0 on success.
  std::uint32_t RemoveTemporary() {
    if (file_) {
      platform::Error ignored;
      (void)file_->Close(&ignored);
      file_.reset();
    }
    platform::Error error;
    return folder_.RemoveFile(temporary_, &error) ? platform::kErrorSuccess : error.code;
  }
  bool ReceiveBody(platform::HttpRequest& request, std::uint64_t* total);
  bool ReplaceTarget();

  FileServices& services_;
  platform::Directory& folder_;
  const DownloadRequest& request_;
  DownloadResult* result_;
  const std::filesystem::path target_;  // names in folder_
  std::filesystem::path temporary_;     // names in folder_
  std::unique_ptr<platform::File> file_;
  std::unique_ptr<platform::Sha256Hash> hash_;
};

bool Transfer::Run() {
  DropBody();
  platform::Error error;
  // The ".part" name is removed, then created exclusively: a file or link put there by anyone
  // else is never opened and written through. When the name cannot be had (a folder stands
  // there, another process holds the file without delete sharing), another is taken, so nothing
  // planted in the folder stops every download.
  for (int attempt = 0; !file_ && attempt <= kOtherTemporaryNames; ++attempt) {
    temporary_ = TemporaryName(request_.target, attempt);
    (void)folder_.RemoveFile(temporary_, &error);
    file_ = folder_.OpenFile(temporary_, platform::FileAccess::kWrite,
                             platform::FileDisposition::kCreateNew,
                             {.share = platform::kShareNone, .sequential_scan = true}, &error);
  }
  if (!file_) {
    result_->error = u"CreateFileW failed";
    DownloadEvent(kLevelError, kStepCreateTemporary);
    return false;
  }

  if (!request_.expected_hash.empty()) {
    hash_ = services_.hash_provider.NewSha256(&error);
    if (!hash_) return Abandon(kStepHashInit, u"SHA-256 initialization failed");
  }

  std::unique_ptr<platform::HttpRequest> request;
  if (!OpenRequest(request_.connection, request_.secure, "GET", request_.path, kAcceptHeader,
                   &request, &result_->error)) {
    return Abandon(kStepOpenRequest, {});
  }
  if (!request->Send({}, &error)) {
    return Abandon(kStepSend, FormatApiError(u"WinHttpSendRequest failed", error), error.code);
  }
  if (!request->ReceiveResponse(&error)) {
    return Abandon(kStepReceive, FormatApiError(u"WinHttpReceiveResponse failed", error),
                   error.code);
  }
  std::u16string text;
  if (!QueryStatusCode(*request, &result_->status, &text)) {
    return AbandonWithRemovalCode(kStepStatusCode, std::move(text));
  }
  if (result_->status < 200 || result_->status > 299) {
    return AbandonWithRemovalCode(kStepStatusRange, HttpStatusError(result_->status));
  }
  std::uint64_t announced = 0;
  bool announced_present = false;
  if (!QueryContentLength(*request, &announced, &announced_present, &text)) {
    return Abandon(kStepContentLength, std::move(text));
  }

  std::uint64_t total = 0;
  if (!ReceiveBody(*request, &total)) return false;
  request.reset();

  if (announced_present && total != announced) {
    return Abandon(kStepLengthMismatch, u"Content-Length mismatch");
  }
  if (request_.expected_size && total != *request_.expected_size) {
    return Abandon(kStepSizeMismatch, u"Expected file size mismatch");
  }
  if (hash_) {
    platform::Sha256Digest digest{};
    if (!hash_->Finish(&digest, &error) ||
        !platform::EqualsIgnoringAsciiCase(platform::DigestToHex(digest, true),
                                           request_.expected_hash)) {
      return Abandon(kStepHashMismatch, u"SHA-256 mismatch");
    }
  }
  // The data must be on the disk before the rename makes it the target: a crash after the rename
  // must not leave a target with missing contents.
  if (!file_->Flush(&error)) return Abandon(kStepWrite, u"WriteFile failed");
  if (request_.file_time && !file_->SetLastWriteTime(*request_.file_time, &error)) {
    return Abandon(kStepFileTime, u"SetFileTime failed", error.code);
  }
  const bool closed = file_->Close(&error);
  file_.reset();
  if (!closed) return Abandon(kStepWrite, u"WriteFile failed");
  return ReplaceTarget();
}

bool Transfer::ReceiveBody(platform::HttpRequest& request, std::uint64_t* total) {
  std::vector<std::uint8_t> buffer(kDownloadBlock);
  platform::Error error;
  for (;;) {
    std::size_t read = 0;
    if (!request.ReadData(buffer, &read, &error)) {
      return Abandon(kStepRead, FormatApiError(u"WinHttpReadData failed", error), error.code);
    }
    if (read == 0) return true;
    const std::span<const std::uint8_t> block(buffer.data(), read);
    std::size_t written = 0;
    if (!file_->Write(block, &written, &error) || written != read) {
      return Abandon(kStepWrite, u"WriteFile failed");
    }
    *total += read;
    if (hash_ && !hash_->Update(block, &error)) {
      return Abandon(kStepHashUpdate, u"SHA-256 update failed");
    }
    if (request_.body != nullptr) {
      if (*total > request_.body_limit) {
        const std::string limit = std::to_string(request_.body_limit);
        return Abandon(kStepBodyOverLimit,
                       u"the file is larger than " + platform::WidenAscii(limit) + u" bytes");
      }
      request_.body->append(reinterpret_cast<const char*>(block.data()), block.size());
    }
  }
}

// The target's attributes are read and changed through a handle of the target itself, never
// through its path: a link put in the target's place must not have what it points at changed.
// The handle is closed before each rename (an open target cannot be replaced on Windows) and
// opened again to put the attributes back.
std::unique_ptr<platform::File> OpenTargetAttributes(platform::Directory& folder,
                                                     const std::filesystem::path& target,
                                                     platform::Error* error) {
  return folder.OpenFile(target, platform::FileAccess::kAttributes,
                         platform::FileDisposition::kOpenExisting, {.share = platform::kShareAll},
                         error);
}

bool Transfer::ReplaceTarget() {
  platform::Error error;
  if (folder_.RenameFile(temporary_, folder_, target_, &error)) return true;

  std::uint32_t code = error.code;
  if (code == platform::kErrorAccessDenied) {
    platform::FileInfo info;
    platform::Error info_error;
    bool cleared = false;
    if (auto target = OpenTargetAttributes(folder_, target_, &info_error)) {
      cleared = target->GetInfo(&info, &info_error) &&
                (info.attributes & platform::kAttributeReadOnly) != 0 &&
                (info.attributes & platform::kAttributeDirectory) == 0 &&
                target->SetAttributes(info.attributes & ~platform::kAttributeReadOnly,
                                      &info_error);
    }
    if (cleared) {
      if (folder_.RenameFile(temporary_, folder_, target_, &error)) {
        DownloadEvent(kLevelInfo, kStepRenamedAfterClearingReadOnly);
        return true;
      }
      code = error.code;
      platform::Error restore_error;
      auto target = OpenTargetAttributes(folder_, target_, &restore_error);
      if (!target || !target->SetAttributes(info.attributes, &restore_error)) {
        DownloadEvent(kLevelError, kStepAttributesNotRestored, restore_error.code);
      }
    }
  }
  if (request_.body != nullptr &&
      (code == platform::kErrorAccessDenied || code == platform::kErrorSharingViolation)) {
    (void)RemoveTemporary();
    DownloadEvent(kLevelInfo, kStepKeptInMemoryOnly, code);
    return true;
  }
  return Abandon(kStepRename, FormatApiError(u"MoveFileExW failed", {code, {}}), code);
}

}  // namespace

bool DownloadVerified(FileServices& services, const DownloadRequest& request,
                      DownloadResult* result) {
  DownloadEvent(kLevelInfo, 1);
  *result = DownloadResult{};
  if (request.connection == nullptr) {
    result->error = u"Connect handle is null";
    DownloadEvent(kLevelError, kStepNoConnection);
    return false;
  }
  platform::Error error;
  const std::unique_ptr<platform::Directory> folder =
      services.file_system.OpenDirectory(request.target.parent_path(), &error);
  if (!folder) {
    result->error = u"CreateFileW failed";
    DownloadEvent(kLevelError, kStepCreateTemporary);
    return false;
  }
  Transfer transfer(services, *folder, request, result);
  return transfer.Run();
}

bool DownloadFile(UpdateClass& update_class, HttpSession& session, std::string_view token,
                  const std::filesystem::path& target, const FileEntry* entry,
                  std::string_view remote_name, DownloadResult* result, std::string* body,
                  std::size_t body_limit) {
  DownloadResult ignored;
  if (result == nullptr) result = &ignored;
  DownloadRequest request;
  if (!BuildDownloadPath(token, remote_name, kDownloadCategory, &request.path)) {
    result->error = u"the status token or the file's path cannot form a request";
    return false;
  }
  request.target = target;
  request.connection = session.connection.get();
  request.secure = true;
  if (entry != nullptr) {
    request.expected_size = entry->size;
    request.expected_hash = entry->hash;
    request.file_time = entry->time;
  }
  request.body = body;
  request.body_limit = body_limit;
  if (DownloadVerified(update_class.services(), request, result)) return true;
  LogEvent(kLevelError, kUpdateSequenceEvents, 5, result->status);
  return false;
}

}  // namespace bootrelay
