// HTTP(S) client in the steps of the Windows HTTP service: session, connection, request, send
// (whole or streamed body), receive, status, headers, body reads. HTTP/1.1 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// Error codes of the HTTP client (the Windows HTTP service's codes). Another platform's client
// maps its own failures onto these; a failure with no counterpart there gets a code of its own
// outside this list (POSIX: platform/posix/http_client_posix.h), which HttpErrorMessage knows.
inline constexpr std::uint32_t kHttpErrorOutOfHandles = 12001;
inline constexpr std::uint32_t kHttpErrorTimeout = 12002;
inline constexpr std::uint32_t kHttpErrorInternal = 12004;
inline constexpr std::uint32_t kHttpErrorInvalidUrl = 12005;
inline constexpr std::uint32_t kHttpErrorUnrecognizedScheme = 12006;
inline constexpr std::uint32_t kHttpErrorNameNotResolved = 12007;
inline constexpr std::uint32_t kHttpErrorOperationCancelled = 12017;
inline constexpr std::uint32_t kHttpErrorIncorrectHandleState = 12019;
inline constexpr std::uint32_t kHttpErrorCannotConnect = 12029;
inline constexpr std::uint32_t kHttpErrorConnectionError = 12030;
inline constexpr std::uint32_t kHttpErrorInvalidServerResponse = 12152;
inline constexpr std::uint32_t kHttpErrorSecureFailure = 12175;

// The platform's message text for an HTTP client error code (POSIX: libcurl's error string of
// the failure the code stands for); empty for codes the HTTP client does not produce, such as
// file-system codes. Lets callers format "<call> failed [<code>] <message>" (FormatApiError).
std::string HttpErrorMessage(std::uint32_t code);

// Why one call of the HTTP client failed, in the library's words: POSIX gives libcurl's own
// message for this failure (e.g. "SSL certificate problem: unable to get local issuer
// certificate"), Windows the message for the code (HttpErrorMessage). Empty for errors whose code
// the HTTP client does not produce, such as file-system codes.
std::string HttpErrorReason(const Error& error);

// Milliseconds; 0 means no limit. The defaults are the update step's fixed values.
struct HttpTimeouts {
  std::uint32_t resolve_ms = 5000;
  std::uint32_t connect_ms = 5000;
  std::uint32_t send_ms = 10000;
  std::uint32_t receive_ms = 10000;
};

// One request handle. Calls go in this order: AddHeaders (any number); Send, or SendWithLength
// followed by WriteData until the announced length is written; ReceiveResponse; then the queries
// and body reads. A call out of order fails with kHttpErrorIncorrectHandleState.
// Destroying the handle closes it (and aborts a transfer in progress).
// Not thread-safe: one thread uses a request at a time.
//
// Requests speak HTTP/1.1 and nothing else (the Windows HTTP service's default): the request line
// says HTTP/1.1 and TLS offers no other protocol (no "h2" through ALPN), whatever both sides could
// do. POSIX: libcurl is held to HTTP/1.1 for every request.
class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  // Replaces the timeouts the request inherited from its session.
  [[nodiscard]] virtual bool SetTimeouts(const HttpTimeouts& timeouts, Error* error) = 0;
  // Adds header lines "Name: value", each ending in CR LF (the last CR LF may be left out). A line
  // without a name and a colon, or a CR, LF or NUL inside a line, fails with
  // kErrorInvalidParameter and adds nothing. A line with an empty value ("Name:" or "Name: ")
  // sends the header with an empty value; it does not remove a header the client adds itself.
  [[nodiscard]] virtual bool AddHeaders(std::u16string_view headers, Error* error) = 0;
  // Connects (TLS when the request is secure), sends the request line, the headers and `body`
  // as the whole body (WinHttpSendRequest with `body` as optional data and its size as the total
  // length). A POST or PUT always announces its body length, "Content-Length: 0" for an empty
  // body. Fails on resolve, connect, TLS (an untrusted or mismatched certificate fails with
  // kHttpErrorSecureFailure) and send errors and time-outs.
  [[nodiscard]] virtual bool Send(std::span<const std::uint8_t> body, Error* error) = 0;
  // Like Send, but only announces a body of `total_length` bytes ("Content-Length", never
  // chunked), which the caller then hands over piece by piece with WriteData
  // (WinHttpSendRequest with no optional data and the total length). A total length of 0 is
  // Send with an empty body. Fails as Send does.
  [[nodiscard]] virtual bool SendWithLength(std::uint32_t total_length, Error* error) = 0;
  // Sends the next piece of the body announced by SendWithLength (WinHttpWriteData) and returns
  // once the client has taken it; the caller may reuse `data` then. `*written` receives the
  // number of bytes taken, all of `data` on success. A piece that would go beyond the announced
  // length fails with kErrorInvalidParameter and sends nothing. A reset or a send time-out fails
  // here, and so does a server that ends the exchange before the whole body was taken.
  [[nodiscard]] virtual bool WriteData(std::span<const std::uint8_t> data, std::size_t* written,
                                       Error* error) = 0;
  // Waits until the response's status line and headers have arrived. After SendWithLength it
  // fails with kHttpErrorIncorrectHandleState until the whole announced body was written.
  [[nodiscard]] virtual bool ReceiveResponse(Error* error) = 0;
  // The response's status code (after ReceiveResponse).
  [[nodiscard]] virtual bool QueryStatusCode(std::uint32_t* status, Error* error) = 0;
  // The value of the response's Content-Length header exactly as received (surrounding white
  // space removed), `*present` false when the header is absent. The caller converts the text.
  // The response to a HEAD request reports the header as the server sent it, yet has no body.
  [[nodiscard]] virtual bool QueryContentLength(std::string* value, bool* present,
                                                Error* error) = 0;
  // Waits until body bytes are buffered or the body ended; `*available` 0 means the body ended.
  [[nodiscard]] virtual bool QueryDataAvailable(std::size_t* available, Error* error) = 0;
  // Reads up to `buffer.size()` body bytes, waiting for at least one; `*read` 0 means the body
  // ended (at once for a HEAD request). A body cut short of its Content-Length, a reset or a
  // receive time-out fails here. The client buffers a bounded amount (tens of KiB) whatever the
  // body's size.
  [[nodiscard]] virtual bool ReadData(std::span<std::uint8_t> buffer, std::size_t* read,
                                      Error* error) = 0;
};

// A connection target (host and port). Creating it puts nothing on the wire; every request makes
// or reuses a connection. A request whose response was read to its end leaves its connection open
// for the session's next request to the same target; a failed or abandoned request closes it.
// Requests stay usable after their connection handle is closed.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;

  // `method` e.g. u"GET", u"PUT" or u"HEAD" (a HEAD response has no body); `path` the object
  // path, starting with '/', sent as given (no percent-encoding is added; a path with spaces,
  // control characters or no leading '/' fails with kHttpErrorInvalidUrl). `accept_types` become
  // one "Accept" header; empty sends none. `secure` selects TLS; the server certificate is always
  // validated against the system's trusted roots plus (POSIX) the extra CA file of the session's
  // options. There is no switch to turn validation off. Redirects (301, 302, 303, 307 and 308 with
  // a Location) are followed as WinHTTP follows them by default: at most 10, never from HTTPS to
  // HTTP (such a redirect fails the request or is itself the response), a 301, 302 or 303 of a
  // POST as a GET. A streamed body (SendWithLength) is not sent twice: a redirect of its request
  // is its response, so the caller sees the server's status.
  [[nodiscard]] virtual std::unique_ptr<HttpRequest> OpenRequest(
      std::u16string_view method, std::u16string_view path,
      const std::vector<std::u16string>& accept_types, bool secure, Error* error) = 0;
};

// A session: user agent and default timeouts. Thread-safe creation of connections.
class HttpSession {
 public:
  virtual ~HttpSession() = default;

  // Timeouts for requests opened afterwards.
  [[nodiscard]] virtual bool SetTimeouts(const HttpTimeouts& timeouts, Error* error) = 0;
  // `host` a DNS name or an IP literal (UTF-16); `port` 1-65535. An empty host fails with
  // kErrorInvalidParameter.
  [[nodiscard]] virtual std::unique_ptr<HttpConnection> Connect(std::u16string_view host,
                                                                std::uint16_t port,
                                                                Error* error) = 0;
};

struct HttpClientOptions {
  // PEM file of CA certificates trusted in addition to the system's roots (tests and demos trust
  // their throwaway CA this way); empty for none. A file that cannot be loaded makes every TLS
  // request fail with kHttpErrorSecureFailure. Windows does not use it: WinHTTP trusts what the
  // machine's root store trusts, where an administrator installs such a CA.
  std::filesystem::path extra_ca_file;
};

// The HTTP service. Logic receives it; tests pass a scripted one.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Opens a session with the user agent and the default timeouts. The system's proxy
  // configuration is the platform default (POSIX: no proxy; environment variables are ignored).
  [[nodiscard]] virtual std::unique_ptr<HttpSession> OpenSession(std::u16string_view user_agent,
                                                                 Error* error) = 0;
};

// The platform's client (POSIX: libcurl with OpenSSL). Each call makes a new client object.
std::unique_ptr<HttpClient> NewSystemHttpClient(const HttpClientOptions& options);

}  // namespace platform
