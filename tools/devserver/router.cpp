/*
 * Takes a request through one fixed chain: number it, look up its fault, apply the fault's delay,
 * reset or redirect, then hand it to the upload store, the status query, the health probe or a
 * download, with 404 for the rest. The fault travels on to the code that sends the answer. Calls
 * share the atomic request counter and, under mutex_, the token list that StatusToken extends and
 * ResolveDownload searches.
 */
#include "tools/devserver/router.h"

#include <algorithm>
#include <iostream>

#include "tools/devserver/body_sender.h"
#include "tools/devserver/connection.h"

namespace devserver {
namespace {

constexpr std::string_view kHealthPath = "/lgLogUpload/health";

}  // namespace

void Router::Handle(const httplib::Request& request, httplib::Response& response,
                    const httplib::ContentReader* upload_body) {
  const unsigned long number = ++request_count_;
  const std::optional<Fault> fault = faults_.For(number, request.path);
  std::cerr << number << " " << request.method << " " << request.path
            << (fault ? " fault " + fault->spec : "") << std::endl;
  if (fault && fault->delay_ms) Delay(*fault);
  if (fault && fault->reset_after == kResetBeforeAnswer) {
    ResetConnection(request);
    response.status = 500;
    return;
  }
  // Location repeats the requested path. A PUT's body is still unread here, so its connection is
  // ended along with the answer.
  if (fault && fault->redirect) {
    response.set_header("Location", request.path);
    Answer(request, response, *fault->redirect, "moved\n", fault,
           /*end_connection=*/upload_body != nullptr);
    return;
  }
  // Comes before the status fault below because the store handles that fault itself, after reading
  // the body where it can. The store also judges the path, so a PUT to an unknown path ends here
  // too.
  if (upload_body != nullptr) {
    uploads_.Handle(number, request, response, *upload_body, fault);
    return;
  }
  if (fault && fault->status) {
    response.status = *fault->status;
    SendBody(request, response, "fault " + std::to_string(*fault->status) + "\n", fault);
    return;
  }
  if (request.method == "POST" && request.path == "/lgdwn/sts/Main") {
    response.status = 200;
    SendBody(request, response, StatusToken() + "\r\n", fault);
    return;
  }
  if (request.method == "HEAD" && request.path == kHealthPath) {
    response.status = 200;
    SendBody(request, response, "ok\n", fault);
    return;
  }
  std::filesystem::path file;
  if (request.method == "GET" && ResolveDownload(request.path, &file)) {
    SendFile(request, response, file, fault);
    return;
  }
  response.status = 404;
  SendBody(request, response, "not found\n", fault);
}

// With token_change_after_ 2, queries 1 and 2 get the first token and query 3 the next: "REL0001X"
// if the first is REL0001 and no next one was given. The comparison with the last entry adds it
// only once. The old token stays listed, so downloads under it still resolve.
std::string Router::StatusToken() {
  std::lock_guard lock(mutex_);
  ++status_queries_;
  if (token_change_after_ && status_queries_ > *token_change_after_) {
    const std::string next = next_token_.value_or(tokens_.front() + "X");
    if (tokens_.back() != next) tokens_.push_back(next);
  }
  return tokens_.back();
}

bool Router::ResolveDownload(const std::string& path, std::filesystem::path* file) {
  const std::string prefix = "/lgdwn/fdl/Main/";
  if (!path.starts_with(prefix)) return false;
  const std::size_t slash = path.find('/', prefix.size());
  if (slash == std::string::npos) return false;
  const std::string token = path.substr(prefix.size(), slash - prefix.size());
  {
    std::lock_guard lock(mutex_);
    if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) return false;
  }
  const std::string relative = path.substr(slash + 1);
  if (relative.empty() || relative.find('\\') != std::string::npos ||
      relative.find('\0') != std::string::npos) {
    return false;
  }
  // A trailing slash yields an empty last element, so "data/" is refused here.
  for (const auto& part : std::filesystem::path(relative)) {
    if (part == ".." || part == "." || part.empty()) return false;
  }
  if (root_.empty()) return false;  // an upload-only server has no release
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(root_, error);
  if (error) return false;
  // canonical follows links and fails for a missing file, so the comparison below sees where the
  // file really lies.
  const std::filesystem::path candidate = std::filesystem::canonical(root / relative, error);
  if (error || !std::filesystem::is_regular_file(candidate, error)) return false;
  const auto [root_end, unused] = std::mismatch(root.begin(), root.end(), candidate.begin());
  if (root_end != root.end()) return false;  // a link led out of the release folder
  *file = candidate;
  return true;
}

}  // namespace devserver
