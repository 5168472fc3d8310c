#include "tools/devserver/upload_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>

#include "platform/clock.h"
#include "platform/compression.h"
#include "platform/file_system.h"
#include "platform/sha256.h"
#include "tools/devserver/body_sender.h"
#include "tools/devserver/connection.h"

namespace devserver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUploadPrefix = "/lgLogUpload/v1/";
constexpr const char* kUploadRecordFile = "uploads.jsonl";

// The GUID of an upload path: the prefix and 8-4-4-4-12 lower-case hexadecimal digits, nothing
// more. The GUID names the stored file, so nothing else may pass.
std::optional<std::string> UploadGuid(const std::string& path) {
  if (!path.starts_with(kUploadPrefix) || path.size() != kUploadPrefix.size() + 36) {
    return std::nullopt;
  }
  const std::string guid = path.substr(kUploadPrefix.size());
  for (std::size_t i = 0; i < guid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = guid[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return guid;
}

// YYYYMMDDhhmmss with month 01-12, day 01-31, hour 00-23, minute and second 00-59.
bool IsTimeStamp(const std::string& text) {
  if (text.size() != 14 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const auto field = [&text](std::size_t at) { return std::stoi(text.substr(at, 2)); };
  return field(4) >= 1 && field(4) <= 12 && field(6) >= 1 && field(6) <= 31 && field(8) <= 23 &&
         field(10) <= 59 && field(12) <= 59;
}

// Empty, or 1 to 32 characters of 0-9, A-Z, a-z, "_" and "-" (which includes "unknown").
bool IsLegacyId(const std::string& text) {
  constexpr std::string_view kAllowed =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
  return text.size() <= 32 && text.find_first_not_of(kAllowed) == std::string::npos;
}

// The announced length of a PUT's body: 0 with `length` set, or the refusing status and text.
int CheckUploadLength(const httplib::Request& request, std::uint64_t* length, std::string* text) {
  if (request.has_header("Transfer-Encoding") || !request.has_header("Content-Length")) {
    *text = "length required\n";
    return 411;
  }
  std::string value = request.get_header_value("Content-Length");
  if (request.get_header_value_count("Content-Length") != 1 || value.empty() ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    *text = "bad header Content-Length\n";
    return 400;
  }
  value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
  if (value.size() > 19 || std::stoull(value) > logferry::kMaxPackageFileSize) {
    *text = "package too large\n";
    return 413;
  }
  *length = std::stoull(value);
  return 0;
}

// The first upload header that is missing, repeated or not of its form; null when all are right.
// httplib drops a header line whose value is empty, so an empty X-Legacy-ID arrives as none:
// that one header may be absent, and then counts as empty.
const char* BadUploadHeader(const httplib::Request& request) {
  const struct {
    const char* name;
    bool (*valid)(const std::string&);
    bool may_be_absent;
  } headers[] = {
      {"Content-Type", [](const std::string& v) { return v == "application/octet-stream"; }, false},
      {"X-Legacy-Created", IsTimeStamp, false},
      {"X-Legacy-ID", IsLegacyId, true},
  };
  for (const auto& header : headers) {
    const std::size_t count = request.get_header_value_count(header.name);
    if (count > 1 || (count == 0 && !header.may_be_absent) ||
        !header.valid(request.get_header_value(header.name))) {
      return header.name;
    }
  }
  return nullptr;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// An upload's temporary file, known to Abandon from its creation until this ends. The file is
// created under the lock, so Abandon either sees it or runs before it exists (and keeps the
// lock, so it never will). The owner closes `fd` and removes or renames the file.
struct UploadStore::PartFile {
  PartFile(UploadStore& owner, const fs::path& file) : store(owner), path(file) {
    std::lock_guard lock(store.mutex_);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) store.parts_.insert(path);
  }
  ~PartFile() {
    std::lock_guard lock(store.mutex_);
    store.parts_.erase(path);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  UploadStore& store;
  fs::path path;
  int fd = -1;
};

std::size_t UploadStore::Abandon() {
  mutex_.lock();  // never unlocked: the handlers that wait for it end with the process
  for (const fs::path& part : parts_) ::unlink(part.c_str());
  return parts_.size();
}

void UploadStore::Handle(unsigned long number, const httplib::Request& request,
                         httplib::Response& response, const httplib::ContentReader& body,
                         const std::optional<Fault>& fault) {
  std::uint64_t length = 0;
  std::string refusal;
  const int length_status = CheckUploadLength(request, &length, &refusal);
  if (fault && fault->reset_after) {
    std::uint64_t received = 0;
    if (length_status == 0 && *fault->reset_after > 0) {
      (void)body([&received, &fault](const char*, std::size_t size) {
        received += size;
        return received < *fault->reset_after;
      });
    }
    ResetConnection(request);
    response.status = 500;
    return;
  }
  if (fault && fault->status) {
    const bool read = length_status == 0 && body([](const char*, std::size_t) { return true; });
    Answer(request, response, *fault->status, "fault " + std::to_string(*fault->status) + "\n",
           fault, !read);
    return;
  }
  const std::optional<std::string> guid = UploadGuid(request.path);
  if (!guid) {
    Answer(request, response, 404, "not found\n", fault, true);
    return;
  }
  if (length_status != 0) {
    Answer(request, response, length_status, refusal, fault, true);
    return;
  }
  if (const char* bad = BadUploadHeader(request)) {
    Answer(request, response, 400, std::string("bad header ") + bad + "\n", fault, true);
    return;
  }

  const fs::path temp = upload_dir_ / (*guid + ".tvlog." + std::to_string(number) + ".part");
  const PartFile part(*this, temp);
  if (part.fd < 0) {
    Answer(request, response, 500, "cannot store the upload\n", fault, true);
    return;
  }
  const int fd = part.fd;
  std::uint64_t received = 0;
  bool write_failed = false;
  const Pacer pacer(fault);
  const bool complete = body([&](const char* data, std::size_t size) {
    if (!WriteAll(fd, data, size)) {
      write_failed = true;
      return false;
    }
    received += size;
    pacer.Wait(received);
    return true;
  });
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  std::error_code ignored;
  if (write_failed || !synced || !closed) {
    fs::remove(temp, ignored);
    Answer(request, response, 500, "cannot store the upload\n", fault, !complete);
    return;
  }
  if (!complete || received != length) {
    // The client stopped sending or the connection failed; it hardly reads this answer.
    fs::remove(temp, ignored);
    Answer(request, response, 400, "upload incomplete\n", fault, true);
    return;
  }
  logferry::PackageInfo info;
  logferry::PackageFault check;
  if (!logferry::verify_package(package_services_, temp, &info, &check)) {
    fs::remove(temp, ignored);
    Answer(request, response, 422,
           std::string("package does not verify: ") +
               logferry::describe_package_check(check.check) + "\n",
           fault, false);
    return;
  }
  bool replaced = false;
  {
    std::lock_guard lock(mutex_);
    const fs::path target = upload_dir_ / (*guid + ".tvlog");
    replaced = fs::exists(fs::symlink_status(target, ignored));
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      fs::remove(temp, ignored);
      Answer(request, response, 500, "cannot store the upload\n", fault, false);
      return;
    }
    Record(number, *guid, info, replaced, request);
  }
  Answer(request, response, replaced ? 200 : 201, "stored " + *guid + "\n", fault, false);
}

void UploadStore::Record(unsigned long number, const std::string& guid,
                         const logferry::PackageInfo& info, bool replaced,
                         const httplib::Request& request) {
  const std::string line = "{\"request\":" + std::to_string(number) + ",\"guid\":\"" + guid +
                           "\",\"size\":" + std::to_string(info.file_size) + ",\"sha256\":\"" +
                           platform::DigestToHex(info.sha256, false) +
                           "\",\"entries\":" + std::to_string(info.entries.size()) +
                           ",\"replaced\":" + (replaced ? "true" : "false") +
                           ",\"headers\":{\"Content-Type\":\"" +
                           request.get_header_value("Content-Type") + "\",\"X-Legacy-Created\":\"" +
                           request.get_header_value("X-Legacy-Created") + "\",\"X-Legacy-ID\":\"" +
                           request.get_header_value("X-Legacy-ID") + "\"}}\n";
  std::ofstream record(upload_dir_ / kUploadRecordFile, std::ios::binary | std::ios::app);
  record << line;
  record.flush();
  if (!record) std::cerr << "cannot append to " << kUploadRecordFile << ": " << line;
  std::cout << "upload " << guid << " " << info.file_size << (replaced ? " replaced" : " stored")
            << std::endl;
}

}  // namespace devserver
