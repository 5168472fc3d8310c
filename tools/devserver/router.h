// devserver's requests: the status query, the release's downloads, the health probe and the
// uploads, each with the fault that matches it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/devserver/fault_plan.h"
#include "tools/devserver/options.h"
#include "tools/devserver/upload_store.h"

namespace devserver {

class Router {
 public:
  explicit Router(const Options& options)
      : root_(options.root),
        token_change_after_(options.token_change_after),
        next_token_(options.next_token),
        tokens_{options.token},
        faults_(options.faults, options.fault_file),
        uploads_(options.upload_dir) {}

  // One request. `upload_body` is given for a PUT, whose body is still unread.
  void Handle(const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader* upload_body = nullptr);

  // UploadStore::Abandon, for a process that exits right after.
  std::size_t Abandon() { return uploads_.Abandon(); }

 private:
  // The token of this status query: the first, or the next once the queries passed
  // --token-change-after.
  std::string StatusToken();

  // "/lgdwn/fdl/Main/" + a token handed out + "/" + a path inside the release folder.
  bool ResolveDownload(const std::string& path, std::filesystem::path* file);

  const std::filesystem::path root_;  // empty for an upload-only server
  const std::optional<unsigned long> token_change_after_;
  const std::optional<std::string> next_token_;
  std::mutex mutex_;                 // guards the two fields below
  std::vector<std::string> tokens_;  // handed out, first to last
  unsigned long status_queries_ = 0;
  std::atomic<unsigned long> request_count_{0};
  FaultPlan faults_;
  UploadStore uploads_;
};

}  // namespace devserver
