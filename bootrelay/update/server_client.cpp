#include "bootrelay/update/server_client.h"

#include <algorithm>
#include <cstdlib>

#include "bootrelay/log/log_events.h"
#include "bootrelay/update/update_lists.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

// Size of the stack buffer in ReadBody, and so the cap on a single ReadData call.
constexpr std::size_t kBodyReadChunk = 4096;
constexpr std::string_view kStatusPathPrefix = "/lgdwn/sts/";
constexpr std::string_view kDownloadPathPrefix = "/lgdwn/fdl/";

// Returns false in every case, so a caller can set the text, log and leave in one return
// statement. `step` tells the log which stage failed; `code` stays 0 when a local check failed and
// there is no platform code.
bool OpenRequestFailed(std::u16string* error, std::u16string text, std::uint32_t step,
                       std::int64_t code = 0) {
  *error = std::move(text);
  LogEvent(kLevelError, kOpenRequestEvents, step, code);
  return false;
}

std::u16string DecimalText(std::uint64_t value) {
  return platform::WidenAscii(std::to_string(value));
}

// '#' would end the path at the client ("?" is refused by IsSafeRelativePath already).
bool EndsThePath(std::string_view text) { return text.find('#') != std::string_view::npos; }

// The token is opaque: any bytes the server issues are sent, except those that would end the
// request line or the path, add a segment, or climb out of the release.
bool IsSendableToken(std::string_view token) {
  // The dot names are refused only as the whole token, since only then are they path segments that
  // climb or vanish; "..." and "abc." pass.
  if (token.empty() || token == "." || token == "..") return false;
  for (const char c : token) {
    // Compared as unsigned: where char is signed, a byte such as 0xE6 would be negative, fall
    // below 0x20 and be refused as a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return token.find_first_of("/\\?#") == std::string_view::npos;
}

// Bytes a request path carries literally: letters, digits, "-._~", "!$&'()*+,;=", ':' and '@'.
bool IsLiteralPathByte(char c) {
  // '%' is not in the set, so a percent sign in the input is escaped too and cannot start an
  // escape of its own.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// Appends `text` with every other byte (apart from those in `separators`) as "%XX". The server
// decodes the path once, so it sees exactly the bytes of `text`: a space or a '%' in it reaches
// the server as itself, not as a malformed request or as the byte a "%XX" in it would stand for.
void AppendEscaped(std::string_view text, std::string_view separators, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (IsLiteralPathByte(c) || separators.find(c) != std::string_view::npos) {
      *out += c;
      continue;
    }
    // The unsigned value keeps both digit indexes within 0 to 15. Byte 0xE6 gives 14 and 6, hence
    // "%E6"; '%' itself is 0x25 and becomes "%25".
    const auto byte = static_cast<unsigned char>(c);
    *out += '%';
    *out += kHex[byte >> 4];
    *out += kHex[byte & 0x0F];
  }
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) {
  // Invalid text and empty text give the same result, so a caller that must tell them apart checks
  // its input for empty before converting.
  return platform::Utf8ToUtf16(text).value_or(std::u16string());
}

std::u16string HttpStatusError(std::uint32_t status) {
  return u"HTTP status error: " + DecimalText(status);
}

std::u16string FormatApiError(std::u16string_view prefix, const platform::Error& error) {
  const std::string prefix8 = platform::Utf16ToUtf8(prefix).value_or("");
  return Utf8ToWide(
      platform::FormatApiError(prefix8, error.code, platform::HttpErrorReason(error)));
}

void CloseSession(HttpSession* session) {
  // The connection was made from the session, so it goes before its parent. Resetting an empty
  // pointer does nothing, which lets OpenSession call this at any stage.
  session->connection.reset();
  session->session.reset();
}

bool OpenSession(platform::HttpClient& client, const SessionSettings& settings,
                 HttpSession* session) {
  // Done before the first check, so that even an empty host leaves no earlier connection or error
  // text behind.
  session->error.clear();
  CloseSession(session);
  if (settings.host.empty()) {
    session->error = u"ServerName is empty";
    return false;
  }
  platform::Error error;
  session->session = client.OpenSession(settings.user_agent, &error);
  if (!session->session) {
    session->error = FormatApiError(u"WinHttpOpen failed", error);
    return false;
  }
  // A session without its timeouts could wait forever on a silent server.
  if (!session->session->SetTimeouts(kUpdateTimeouts, &error)) {
    session->error = FormatApiError(u"WinHttpSetTimeouts failed", error);
    CloseSession(session);
    return false;
  }
  const std::u16string host = Utf8ToWide(settings.host);
  // The host was not empty before the conversion, so an empty result here means invalid UTF-8. The
  // session is already open by now and has to be closed again.
  if (host.empty()) {
    session->error = u"ServerName conversion failed";
    CloseSession(session);
    return false;
  }
  session->connection = session->session->Connect(host, settings.port, &error);
  if (!session->connection) {
    session->error = FormatApiError(u"WinHttpConnect failed", error);
    CloseSession(session);
    return false;
  }
  return true;
}

bool OpenRequest(platform::HttpConnection* connection, bool secure, std::string_view method,
                 std::string_view path, std::string_view extra_headers,
                 std::unique_ptr<platform::HttpRequest>* request, std::u16string* error) {
  error->clear();
  request->reset();
  if (connection == nullptr) return OpenRequestFailed(error, u"Connect handle is null", 2);
  if (method.empty() || path.empty()) {
    return OpenRequestFailed(error, u"Method or Path is empty", 3);
  }
  // BuildDownloadPath leaves backslashes of the remote path as they are; this is where
  // "data\lib\a.dll" becomes "data/lib/a.dll".
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::u16string wide_method = Utf8ToWide(method);
  const std::u16string wide_path = Utf8ToWide(slashed);
  // Both inputs were checked for empty above, so an empty result can only come from invalid UTF-8.
  if (wide_method.empty() || wide_path.empty()) {
    return OpenRequestFailed(error, u"Method or Path conversion failed", 4);
  }

  platform::Error platform_error;
  *request = connection->OpenRequest(wide_method, wide_path, {}, secure, &platform_error);
  if (!*request) {
    return OpenRequestFailed(error, FormatApiError(u"WinHttpOpenRequest failed", platform_error),
                             5, platform_error.code);
  }
  // From here on each failure resets the request, so the caller never holds one that lacks its
  // timeouts or headers. This stage logs step 5 like a refused open; only the text tells them
  // apart.
  if (!(*request)->SetTimeouts(kUpdateTimeouts, &platform_error)) {
    request->reset();
    return OpenRequestFailed(error, FormatApiError(u"WinHttpSetTimeouts failed", platform_error),
                             5, platform_error.code);
  }
  // No headers is a normal case and must skip the conversion, whose empty result would otherwise
  // count as a failure.
  if (!extra_headers.empty()) {
    const std::u16string headers = Utf8ToWide(extra_headers);
    if (headers.empty()) {
      request->reset();
      return OpenRequestFailed(error, u"Header conversion failed", 6);
    }
    if (!(*request)->AddHeaders(headers, &platform_error)) {
      request->reset();
      return OpenRequestFailed(
          error, FormatApiError(u"WinHttpAddRequestHeaders failed", platform_error), 7,
          platform_error.code);
    }
  }
  return true;
}

bool QueryStatusCode(platform::HttpRequest& request, std::uint32_t* status, std::u16string* error) {
  *status = 0;
  error->clear();
  platform::Error platform_error;
  // On failure the status is set to 0 again whatever the call wrote, because 0 means that no
  // status was read.
  if (!request.QueryStatusCode(status, &platform_error)) {
    *status = 0;
    *error = FormatApiError(u"WinHttpQueryHeaders(StatusCode) failed", platform_error);
    return false;
  }
  return true;
}

bool QueryContentLength(platform::HttpRequest& request, std::uint64_t* length, bool* present,
                        std::u16string* error) {
  *length = 0;
  *present = false;
  error->clear();
  std::string value;
  bool has_header = false;
  platform::Error platform_error;
  if (!request.QueryContentLength(&value, &has_header, &platform_error)) {
    *error = FormatApiError(u"WinHttpQueryHeaders(ContentLength) failed", platform_error);
    return false;
  }
  // A missing header and an empty one both count as success without a length; false is kept for a
  // failed query. A header without digits, such as "abc", is present with length 0.
  if (!has_header || value.empty()) return true;
  *length = std::strtoull(value.c_str(), nullptr, 10);
  *present = true;
  return true;
}

bool ReadBody(platform::HttpRequest& request, std::vector<std::uint8_t>* body,
              std::u16string* error) {
  body->clear();
  error->clear();
  std::uint8_t chunk[kBodyReadChunk];
  // Each pass asks how much is ready and takes at most one chunk: with 5000 bytes ready it reads
  // no more than 4096, and the next pass asks again. On failure the bytes read so far stay in
  // `*body`, so the return value decides whether the body is whole.
  for (;;) {
    std::size_t available = 0;
    platform::Error platform_error;
    if (!request.QueryDataAvailable(&available, &platform_error)) {
      *error = FormatApiError(u"WinHttpQueryDataAvailable failed", platform_error);
      return false;
    }
    if (available == 0) return true;
    std::size_t read = 0;
    if (!request.ReadData({chunk, std::min(available, kBodyReadChunk)}, &read, &platform_error)) {
      *error = FormatApiError(u"WinHttpReadData failed", platform_error);
      return false;
    }
    // A read that yields nothing also ends the body; without this the loop could go round without
    // progress.
    if (read == 0) return true;
    body->insert(body->end(), chunk, chunk + read);
  }
}

// The connection in `request` is borrowed and must outlive the call; a null one is refused by
// OpenRequest. The request handle is local, so every return closes it.
bool ExecuteRequest(const HttpRequest& request, HttpResponse* response) {
  *response = HttpResponse{};
  std::unique_ptr<platform::HttpRequest> handle;
  if (!OpenRequest(request.connection, request.secure, request.method, request.path,
                   request.extra_headers, &handle, &response->error)) {
    return false;
  }
  platform::Error error;
  if (!handle->Send(request.body, &error)) {
    response->error = FormatApiError(u"WinHttpSendRequest failed", error);
    return false;
  }
  if (!handle->ReceiveResponse(&error)) {
    response->error = FormatApiError(u"WinHttpReceiveResponse failed", error);
    return false;
  }
  if (!QueryStatusCode(*handle, &response->status, &response->error)) return false;
  if (!ReadBody(*handle, &response->body, &response->error)) return false;
  // Judged only after the body is read, so a 404 still hands over its status and its page along
  // with the error.
  if (response->status < 200 || response->status > 299) {
    response->error = HttpStatusError(response->status);
    return false;
  }
  return true;
}

bool QueryStatus(UpdateClass* update_class, HttpSession& session, std::string_view name,
                 StatusReply* reply) {
  LogEvent(kLevelInfo, kQueryStatusEvents, 1);
  *reply = StatusReply{};
  if (update_class == nullptr) {
    reply->error = u"UpdateClass is not initialized";
    LogEvent(kLevelError, kQueryStatusEvents, 2);
    return false;
  }
  if (!session.connection) {
    reply->error = u"Session connect handle is invalid";
    LogEvent(kLevelError, kQueryStatusEvents, 3);
    return false;
  }
  HttpRequest request;
  request.method = "POST";
  request.path = std::string(kStatusPathPrefix) + std::string(name);
  request.connection = session.connection.get();
  request.secure = true;

  HttpResponse response;
  const bool ok = ExecuteRequest(request, &response);
  // Copied before the result is looked at, so the caller can tell a server's refusal (404) from no
  // answer at all (0).
  reply->status = response.status;
  if (!ok) {
    reply->error = std::move(response.error);
    // If OpenRequest was the call that failed, its own event is already in the log and this one
    // follows it.
    LogEvent(kLevelError, kQueryStatusEvents, 4);
    return false;
  }
  // A view into `response`, valid only while that lives; the trimmed text is copied out below. A
  // body of white space alone succeeds with an empty token, which BuildDownloadPath then refuses.
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()),
                              response.body.size());
  reply->body = std::string(platform::TrimTrailingWhiteSpace(body));
  return true;
}

bool BuildDownloadPath(std::string_view token, std::string_view remote_path,
                       std::string_view category, std::string* path) {
  path->clear();
  if (!IsSendableToken(token)) return false;
  if (!IsSafeRelativePath(remote_path) || EndsThePath(remote_path)) return false;
  // Being limited to these exact names, the category can go into the path unescaped.
  if (!category.empty() && category != "Main" && category != "External" && category != "MyApp") {
    return false;
  }
  std::string built(kDownloadPathPrefix);
  if (!category.empty()) {
    built += category;
    built += '/';
  }
  // No separators are passed, so the token stays one segment. "%2F.." is written as "%252F..",
  // which one decoding turns back into "%2F..".
  AppendEscaped(token, {}, &built);
  built += '/';
  AppendEscaped(remote_path, "/\\", &built);
  *path = std::move(built);
  return true;
}

}  // namespace bootrelay
