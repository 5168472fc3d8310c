// The client side of Bootrelay's traffic with the update server: the session, one request with its
// status and body, the status query that yields the status token, and download paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace bootrelay {

struct SessionSettings {
  std::string host;  // UTF-8
  std::uint16_t port = 443;
  std::u16string user_agent;
};

// Fixed timeouts of every session and request.
inline constexpr platform::HttpTimeouts kUpdateTimeouts{5000, 5000, 10000, 10000};

// One session with its connection to the server, owned by one update step.
struct HttpSession {
  std::unique_ptr<platform::HttpSession> session;
  std::unique_ptr<platform::HttpConnection> connection;
  std::u16string error;  // reason of the last failed OpenSession
};

struct HttpRequest {
  std::string method;
  std::string path;           // UTF-8 object path
  std::string extra_headers;  // lines each ending in CR LF; may be empty
  std::vector<std::uint8_t> body;
  platform::HttpConnection* connection = nullptr;
  bool secure = true;
};

struct HttpResponse {
  std::uint32_t status = 0;  // 0 until one was read
  std::vector<std::uint8_t> body;
  std::u16string error;  // empty unless the request failed
};

struct StatusReply {
  std::uint32_t status = 0;  // copied also when the request failed
  std::string body;          // the status token, trailing white space removed
  std::u16string error;
};

// The updater object: the status query and the file download run through it. It carries the
// services the download needs; the caller owns them.
struct FileServices;
class UpdateClass {
 public:
  explicit UpdateClass(FileServices& services) : services_(services) {}
  FileServices& services() { return services_; }

 private:
  FileServices& services_;
};

// Opens a session with the user agent and the fixed timeouts, and a connection to host and port
// (nothing goes on the wire yet). Closes what `session` still held first. False with
// `session->error` set on failure, with nothing left open.
[[nodiscard]] bool OpenSession(platform::HttpClient& client, const SessionSettings& settings,
                               HttpSession* session);
// Closes the connection, then the session.
void CloseSession(HttpSession* session);

// Opens a request on `connection` ('\' in the path sent as '/'), sets the fixed timeouts and adds
// the extra headers. Closes a request still held in `*request` first. False with `*error` set and
// one error event on failure.
[[nodiscard]] bool OpenRequest(platform::HttpConnection* connection, bool secure,
                               std::string_view method, std::string_view path,
                               std::string_view extra_headers,
                               std::unique_ptr<platform::HttpRequest>* request,
                               std::u16string* error);

// Runs one request and reads its status and whole body (whatever the status). True only for a
// status from 200 to 299 with the body read completely.
[[nodiscard]] bool ExecuteRequest(const HttpRequest& request, HttpResponse* response);

[[nodiscard]] bool QueryStatusCode(platform::HttpRequest& request, std::uint32_t* status,
                                   std::u16string* error);
// The announced body length; `*present` false (and true returned) when there is no
// Content-Length. The text converts as strtoull does (white space, digits up to the first other
// character, no digits 0, overflow the largest value).
[[nodiscard]] bool QueryContentLength(platform::HttpRequest& request, std::uint64_t* length,
                                      bool* present, std::u16string* error);
// The whole body, read in pieces of at most 4096 bytes.
[[nodiscard]] bool ReadBody(platform::HttpRequest& request, std::vector<std::uint8_t>* body,
                            std::u16string* error);

// POSTs an empty body to "/lgdwn/sts/<name>"; on a 2xx answer the body, without trailing spaces,
// tabs, CR and LF, is the status token. Fails without `update_class`.
[[nodiscard]] bool QueryStatus(UpdateClass* update_class, HttpSession& session,
                               std::string_view name, StatusReply* reply);

// "/lgdwn/fdl/[<category>/]<token>/<remote path>". The token is one opaque segment: it is refused
// only when it is empty, "." or "..", or holds a control byte, '/', '\', '?' or '#'; any other
// bytes are accepted. The remote path must pass IsSafeRelativePath and hold no '#'. A category,
// when given, is exactly "Main", "External" or "MyApp". Bytes that a request path cannot carry
// literally (a space, '%', bytes 0x80 and above, ...) are written as "%XX", so the server, which
// decodes the path once, sees the token's and the remote path's bytes exactly.
[[nodiscard]] bool BuildDownloadPath(std::string_view token, std::string_view remote_path,
                                     std::string_view category, std::string* path);

// "HTTP status error: <status>": the reason of a response outside 200-299.
std::u16string HttpStatusError(std::uint32_t status);

// platform::FormatApiError in UTF-16: "<prefix> [<code>]", followed by a space and the HTTP
// client's reason for the failure when it has one (platform::HttpErrorReason; file-system codes
// have none).
std::u16string FormatApiError(std::u16string_view prefix, const platform::Error& error);

// UTF-8 to UTF-16; empty for empty or invalid input.
std::u16string Utf8ToWide(std::string_view text);

}  // namespace bootrelay
