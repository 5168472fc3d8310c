// HTTP client on libcurl (OpenSSL backend): the client, session, connection and request objects.
// A request checks the order of its calls and hands the exchange to its CurlTransfer
// (http_transfer_posix.h), which says where the exchange stands.
#include "platform/posix/http_client_posix.h"

#include <stdlib.h>

#include <mutex>
#include <optional>

#include "platform/http_client.h"
#include "platform/http_request_rules.h"
#include "platform/posix/http_transfer_posix.h"
#include "platform/posix/openssl_posix.h"
#include "platform/text.h"

namespace platform {
namespace {

using internal::CurlTransfer;
using internal::SessionState;
using internal::TransferRequest;

// libcurl appends every TLS session's secrets to the file that the SSLKEYLOGFILE environment
// variable names. The programs take no setting from the environment (Bootrelay runs elevated), so
// the variable is removed before libcurl starts and looks for it. (unsetenv is not safe beside a
// getenv on another thread: this runs once, when the first session opens, before any connection.)
void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    internal::StartOpenSsl();
    ::unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

bool FailState(Error* error, const char* what) {
  return Fail(error, kHttpErrorIncorrectHandleState,
              std::string(what) + ": " + HttpErrorMessage(kHttpErrorIncorrectHandleState));
}

// The host part of a URL: a server name as it is, an IPv6 literal in brackets.
std::optional<std::string> UrlHost(std::u16string_view host) {
  const std::optional<std::u16string> server = HttpServerName(host);
  if (!server) return std::nullopt;
  const std::optional<std::string> name = Utf16ToUtf8(*server);
  if (!name) return std::nullopt;
  return name->find(':') == std::string::npos ? *name : "[" + *name + "]";
}

class CurlRequest final : public HttpRequest {
 public:
  CurlRequest(std::shared_ptr<SessionState> session, TransferRequest request)
      : request_(std::move(request)), transfer_(std::move(session)) {}

  bool SetTimeouts(const HttpTimeouts& timeouts, Error* error) override {
    if (!Opened()) return FailState(error, "SetTimeouts after Send");
    request_.timeouts = timeouts;
    return true;
  }

  bool AddHeaders(std::u16string_view headers, Error* error) override {
    if (!Opened()) return FailState(error, "AddHeaders after Send");
    if (!Utf16ToUtf8(headers)) {
      return Fail(error, kErrorInvalidParameter, "headers are not valid UTF-16");
    }
    const std::optional<std::vector<std::u16string_view>> lines = SplitHttpHeaderLines(headers);
    if (!lines) return Fail(error, kErrorInvalidParameter, "malformed header line");
    for (const std::u16string_view line : *lines) {
      std::string& text = request_.header_lines.emplace_back();
      AppendUtf16AsUtf8(line, text);  // cannot fail: the line is valid UTF-16
    }
    return true;
  }

  bool Send(std::span<const std::uint8_t> body, Error* error) override {
    if (!Opened()) return FailState(error, "Send called twice");
    return transfer_.Send(std::move(request_), body, error);
  }

  bool SendWithLength(std::uint32_t total_length, Error* error) override {
    if (total_length == 0) return Send({}, error);
    if (!Opened()) return FailState(error, "Send called twice");
    return transfer_.SendWithLength(std::move(request_), total_length, error);
  }

  bool WriteData(std::span<const std::uint8_t> data, std::size_t* written,
                 Error* error) override {
    *written = 0;
    const std::uint64_t owed = transfer_.body_owed();
    if (owed == 0) return FailState(error, "WriteData without SendWithLength");
    if (data.size() > owed) {
      return Fail(error, kErrorInvalidParameter, "more data than the announced length");
    }
    if (data.empty()) return true;
    return transfer_.Write(data, written, error);
  }

  bool ReceiveResponse(Error* error) override {
    if (transfer_.body_owed() > 0) {
      return FailState(error, "ReceiveResponse before the announced body was written");
    }
    if (Opened() || Reading()) return FailState(error, "ReceiveResponse without Send");
    return transfer_.ReceiveResponse(error);
  }

  bool QueryStatusCode(std::uint32_t* status, Error* error) override {
    if (!Reading()) return FailState(error, "no response");
    *status = transfer_.status();
    return true;
  }

  bool QueryContentLength(std::string* value, bool* present, Error* error) override {
    if (!Reading()) return FailState(error, "no response");
    *present = transfer_.content_length().has_value();
    *value = transfer_.content_length().value_or("");
    return true;
  }

  bool QueryDataAvailable(std::size_t* available, Error* error) override {
    *available = 0;
    if (!Reading()) return FailState(error, "no response");
    return transfer_.QueryDataAvailable(available, error);
  }

  bool ReadData(std::span<std::uint8_t> buffer, std::size_t* read, Error* error) override {
    *read = 0;
    if (!Reading()) return FailState(error, "no response");
    if (buffer.empty()) return true;
    return transfer_.ReadData(buffer, read, error);
  }

 private:
  bool Opened() const { return std::holds_alternative<CurlTransfer::Opened>(transfer_.state()); }
  bool Reading() const {
    return std::holds_alternative<CurlTransfer::ReadingResponse>(transfer_.state());
  }

  TransferRequest request_;  // until Send hands it to the transfer
  CurlTransfer transfer_;
};

class CurlConnection final : public HttpConnection {
 public:
  CurlConnection(std::shared_ptr<SessionState> session, std::string url_host, std::uint16_t port)
      : session_(std::move(session)), url_host_(std::move(url_host)), port_(port) {}

  std::unique_ptr<HttpRequest> OpenRequest(std::u16string_view method, std::u16string_view path,
                                           const std::vector<std::u16string>& accept_types,
                                           bool secure, Error* error) override {
    const std::optional<std::string> method8 =
        IsHttpMethod(method) ? Utf16ToUtf8(method) : std::nullopt;
    if (!method8) {
      Fail(error, kErrorInvalidParameter, "invalid request method");
      return nullptr;
    }
    const std::optional<std::string> path8 =
        IsHttpRequestPath(path) ? Utf16ToUtf8(path) : std::nullopt;
    if (!path8) {
      Fail(error, kHttpErrorInvalidUrl, HttpErrorMessage(kHttpErrorInvalidUrl));
      return nullptr;
    }
    std::vector<std::string> headers;
    if (!accept_types.empty()) {
      std::string accept = "Accept: ";
      for (std::size_t i = 0; i < accept_types.size(); ++i) {
        const std::optional<std::string> type =
            IsHttpAcceptType(accept_types[i]) ? Utf16ToUtf8(accept_types[i]) : std::nullopt;
        if (!type) {
          Fail(error, kErrorInvalidParameter, "invalid accept type");
          return nullptr;
        }
        accept += (i == 0 ? "" : ", ") + *type;
      }
      headers.push_back(std::move(accept));
    }
    std::string url = std::string(secure ? "https://" : "http://") + url_host_ + ":" +
                      std::to_string(port_) + *path8;
    HttpTimeouts timeouts;
    {
      std::lock_guard lock(session_->mutex);
      timeouts = session_->timeouts;
    }
    return std::make_unique<CurlRequest>(session_,
                                         TransferRequest{.method = *method8,
                                                         .url = std::move(url),
                                                         .secure = secure,
                                                         .header_lines = std::move(headers),
                                                         .timeouts = timeouts});
  }

 private:
  std::shared_ptr<SessionState> session_;
  std::string url_host_;
  std::uint16_t port_;
};

class CurlSession final : public HttpSession {
 public:
  explicit CurlSession(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}

  bool SetTimeouts(const HttpTimeouts& timeouts, Error*) override {
    std::lock_guard lock(state_->mutex);
    state_->timeouts = timeouts;
    return true;
  }

  std::unique_ptr<HttpConnection> Connect(std::u16string_view host, std::uint16_t port,
                                          Error* error) override {
    if (host.empty() || port == 0) {
      Fail(error, kErrorInvalidParameter, "empty host or port 0");
      return nullptr;
    }
    const std::optional<std::string> url_host = UrlHost(host);
    if (!url_host) {
      Fail(error, kHttpErrorInvalidUrl, "invalid host name");
      return nullptr;
    }
    return std::make_unique<CurlConnection>(state_, *url_host, port);
  }

 private:
  std::shared_ptr<SessionState> state_;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}

  std::unique_ptr<HttpSession> OpenSession(std::u16string_view user_agent, Error* error) override {
    EnsureCurlInitialised();
    if (!IsHttpUserAgent(user_agent)) {
      Fail(error, kErrorInvalidParameter, "invalid user agent");
      return nullptr;
    }
    auto state = std::make_shared<SessionState>();
    state->user_agent = Utf16ToUtf8(user_agent).value_or("");
    state->options = options_;
    return std::make_unique<CurlSession>(std::move(state));
  }

 private:
  HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> NewSystemHttpClient(const HttpClientOptions& options) {
  return std::make_unique<CurlClient>(options);
}

}  // namespace platform
