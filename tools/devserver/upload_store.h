// The log upload side of devserver: a PUT's checks, in the order the usage text gives, the body
// into a temporary file in the upload folder, its verification as a package, the rename into
// place and the line in the upload record.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "logferry/package/package.h"
#include "tools/devserver/fault_plan.h"

namespace devserver {

class UploadStore {
 public:
  explicit UploadStore(std::filesystem::path upload_dir) : upload_dir_(std::move(upload_dir)) {}

  // A PUT, after the delay and a plain reset of its fault. `number` names the request.
  void Handle(unsigned long number, const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader& body, const std::optional<Fault>& fault);

  // Ends what the store writes, for a process that exits right after: takes the lock for good,
  // so no upload is stored or recorded any more, and removes the temporary files of the uploads
  // still arriving. Returns their number. Any thread may call it, once.
  std::size_t Abandon();

 private:
  struct PartFile;

  // Appends the upload's line to the record file and prints it on stdout. The header values
  // passed BadUploadHeader, so they hold no character that JSON would need escaped.
  // REQUIRES: mutex_ held.
  void Record(unsigned long number, const std::string& guid, const logferry::PackageInfo& info,
              bool replaced, const httplib::Request& request);

  const std::filesystem::path upload_dir_;
  logferry::PackageServices package_services_{
      platform::SystemFileSystem(), platform::SystemHashProvider(), platform::SystemCompression(),
      platform::SystemClock()};
  std::mutex mutex_;  // guards parts_, the upload folder's renames and the record file
  std::set<std::filesystem::path> parts_;  // the temporary files of the uploads arriving
};

}  // namespace devserver
