// HTTP client on WinHTTP, used synchronously: one WinHTTP call per step of the interface.
//
// What this layer adds to WinHTTP, so that it keeps the interface's contract:
// - Arguments are checked before WinHTTP sees them (host, method, path, accept types, header
//   lines) by the rules the POSIX client applies too (platform/http_request_rules.h), so both
//   refuse the same input with the same codes.
// - Every request gets the session's four timeouts explicitly; redirects are followed as WinHTTP
//   does by default, never from HTTPS to HTTP.
//   Requests speak HTTP/1.1 (WinHTTP's default; HTTP/2 is never enabled).
// - The object path keeps WinHTTP's default escaping (no WINHTTP_FLAG_ESCAPE_PERCENT): a '%'
//   the caller wrote goes out as it is.
// - The steps are ordered as the interface says (kHttpErrorIncorrectHandleState otherwise), and a
//   streamed body may not go beyond its announced length.
// - A body that ends before its Content-Length fails the read that meets its end, even where the
//   service would report a clean end.
// - Certificate failures of every kind come back as kHttpErrorSecureFailure. The server
//   certificate is validated against the machine's trusted roots; HttpClientOptions::extra_ca_file
//   is not used on Windows (a CA is trusted by installing it in the machine's root store), and
//   validation is never switched off.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/http_request_rules.h"
#include "platform/text.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

using internal::Wide;
using internal::WindowsErrorText;

// WinHTTP handles, released when the last owner lets go. A request keeps its connection and
// the connection its session, so the order in which the caller drops them does not matter.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle, std::shared_ptr<InternetHandle> parent = nullptr)
      : handle_(handle), parent_(std::move(parent)) {}
  ~InternetHandle() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  [[nodiscard]] HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
  std::shared_ptr<InternetHandle> parent_;
};

bool IsSecureFailure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return true;
    default: return false;
  }
}

// The client's code for a failure the service reported with a Winsock code (Wine's WinHTTP
// passes some socket failures on as they are).
DWORD ClientCode(DWORD code) {
  switch (code) {
    case WSAETIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case WSAECONNREFUSED: return ERROR_WINHTTP_CANNOT_CONNECT;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET: return ERROR_WINHTTP_CONNECTION_ERROR;
    default: return code;
  }
}

// Fills `error` from a failed WinHTTP call: "<call> failed [<code>] <text>". Certificate
// failures carry kHttpErrorSecureFailure and socket failures the client's code, with the
// service's own code kept in the text.
bool FailHttp(Error* error, std::string_view call, DWORD reported) {
  const DWORD code = ClientCode(reported);
  if (code != reported) {
    const std::string detail = FormatApiError("", reported, WindowsErrorText(reported));
    return FailCall(error, call, code, HttpErrorMessage(code) + " (" + detail.substr(1) + ")");
  }
  if (IsSecureFailure(code) && code != ERROR_WINHTTP_SECURE_FAILURE) {
    const std::string detail = FormatApiError("", code, HttpErrorMessage(code));
    return FailCall(error, call, kHttpErrorSecureFailure,
                    HttpErrorMessage(kHttpErrorSecureFailure) + " (" + detail.substr(1) + ")");
  }
  std::string text = HttpErrorMessage(code);
  if (text.empty()) text = WindowsErrorText(code);
  return FailCall(error, call, code, text);
}

bool FailLastHttp(Error* error, std::string_view call) {
  return FailHttp(error, call, GetLastError());
}

bool FailState(Error* error, const char* what) {
  return FailCall(error, what, kHttpErrorIncorrectHandleState,
                  HttpErrorMessage(kHttpErrorIncorrectHandleState));
}

// The four timeouts of a session or request. A request's wait for its response headers is held
// to the receive timeout as well (WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 90 s by default), so a
// server that never answers ends the wait after the receive timeout whichever way the service
// counts it.
bool ApplyTimeouts(HINTERNET handle, const HttpTimeouts& timeouts, bool request, Error* error) {
  const auto clamp = [](std::uint32_t ms) {
    constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    return static_cast<int>(std::min(ms, kMax));
  };
  if (!WinHttpSetTimeouts(handle, clamp(timeouts.resolve_ms), clamp(timeouts.connect_ms),
                          clamp(timeouts.send_ms), clamp(timeouts.receive_ms))) {
    return FailLastHttp(error, "WinHttpSetTimeouts");
  }
  if (request) {
    DWORD response = timeouts.receive_ms == 0 ? INFINITE : timeouts.receive_ms;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                          sizeof response)) {
      return FailLastHttp(error, "WinHttpSetOption(ReceiveResponseTimeout)");
    }
  }
  return true;
}

struct SessionState {
  std::shared_ptr<InternetHandle> session;
  std::mutex mutex;  // guards timeouts
  HttpTimeouts timeouts;
};

class WinHttpRequest final : public HttpRequest {
 public:
  WinHttpRequest(std::shared_ptr<InternetHandle> request, bool head)
      : request_(std::move(request)), head_(head) {}

  bool SetTimeouts(const HttpTimeouts& timeouts, Error* error) override {
    if (state_ != State::kOpened) return FailState(error, "SetTimeouts");
    return ApplyTimeouts(request_->get(), timeouts, /*request=*/true, error);
  }

  bool AddHeaders(std::u16string_view headers, Error* error) override {
    if (state_ != State::kOpened) return FailState(error, "WinHttpAddRequestHeaders");
    const std::optional<std::vector<std::u16string_view>> lines = SplitHttpHeaderLines(headers);
    if (!lines) return Fail(error, kErrorInvalidParameter, "malformed header line");
    for (const std::u16string_view line : *lines) {
      const std::wstring text = Wide(line) + L"\r\n";
      if (!WinHttpAddRequestHeaders(request_->get(), text.c_str(),
                                    static_cast<DWORD>(text.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
        return FailLastHttp(error, "WinHttpAddRequestHeaders");
      }
    }
    return true;
  }

  bool Send(std::span<const std::uint8_t> body, Error* error) override {
    if (state_ != State::kOpened) return FailState(error, "WinHttpSendRequest");
    if (body.size() > std::numeric_limits<DWORD>::max()) {
      return Fail(error, kErrorInvalidParameter, "request body too large");
    }
    state_ = State::kSent;
    const auto size = static_cast<DWORD>(body.size());
    void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA
                              : const_cast<std::uint8_t*>(body.data());
    if (!WinHttpSendRequest(request_->get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size,
                            0)) {
      return FailLastHttp(error, "WinHttpSendRequest");
    }
    return true;
  }

  bool SendWithLength(std::uint32_t total_length, Error* error) override {
    if (total_length == 0) return Send({}, error);
    if (state_ != State::kOpened) return FailState(error, "WinHttpSendRequest");
    // A body handed over piece by piece cannot be sent again: WinHTTP would fail a redirect
    // with ERROR_WINHTTP_RESEND_REQUEST (12032), so the redirect is the response instead.
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request_->get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                          sizeof no_redirects)) {
      state_ = State::kFailed;
      return FailLastHttp(error, "WinHttpSetOption(DisableFeature)");
    }
    state_ = State::kWriting;
    announced_ = total_length;
    if (!WinHttpSendRequest(request_->get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, total_length, 0)) {
      state_ = State::kFailed;
      return FailLastHttp(error, "WinHttpSendRequest");
    }
    return true;
  }

  bool WriteData(std::span<const std::uint8_t> data, std::size_t* written, Error* error) override {
    *written = 0;
    if (state_ != State::kWriting) return FailState(error, "WinHttpWriteData");
    if (data.size() > announced_ - taken_) {
      return Fail(error, kErrorInvalidParameter, "more data than the announced length");
    }
    while (*written < data.size()) {
      DWORD put = 0;
      const auto piece = static_cast<DWORD>(data.size() - *written);
      if (!WinHttpWriteData(request_->get(), data.data() + *written, piece, &put)) {
        state_ = State::kFailed;
        return FailLastHttp(error, "WinHttpWriteData");
      }
      if (put == 0) {
        state_ = State::kFailed;
        return Fail(error, kHttpErrorConnectionError,
                    "WinHttpWriteData failed: the server took no more of the request body");
      }
      *written += put;
      taken_ += put;
    }
    if (taken_ == announced_) state_ = State::kSent;
    return true;
  }

  bool ReceiveResponse(Error* error) override {
    if (state_ == State::kWriting) {
      return FailState(error, "WinHttpReceiveResponse before the announced body was written");
    }
    if (state_ != State::kSent) return FailState(error, "WinHttpReceiveResponse");
    if (!WinHttpReceiveResponse(request_->get(), nullptr)) {
      state_ = State::kFailed;
      return FailLastHttp(error, "WinHttpReceiveResponse");
    }
    state_ = State::kReceived;
    // What the body must hold to be complete: the announced length, unless the response has no
    // body by its kind.
    std::uint32_t status = 0;
    std::string length;
    bool present = false;
    Error ignored;
    if (!head_ && QueryStatusCode(&status, &ignored) && status >= 200 && status != 204 &&
        status != 304 && QueryContentLength(&length, &present, &ignored) && present &&
        !length.empty() && length.size() <= 19 &&
        std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      expected_body_ = std::stoull(length);
    }
    return true;
  }

  bool QueryStatusCode(std::uint32_t* status, Error* error) override {
    if (state_ != State::kReceived) return FailState(error, "WinHttpQueryHeaders(StatusCode)");
    DWORD value = 0;
    DWORD size = sizeof value;
    if (!WinHttpQueryHeaders(request_->get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return FailLastHttp(error, "WinHttpQueryHeaders(StatusCode)");
    }
    *status = value;
    return true;
  }

  bool QueryContentLength(std::string* value, bool* present, Error* error) override {
    *present = false;
    value->clear();
    if (state_ != State::kReceived) return FailState(error, "WinHttpQueryHeaders(ContentLength)");
    DWORD size = 0;
    if (!WinHttpQueryHeaders(request_->get(), WINHTTP_QUERY_CONTENT_LENGTH,
                             WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      const DWORD code = GetLastError();
      if (code == ERROR_WINHTTP_HEADER_NOT_FOUND) return true;
      if (code != ERROR_INSUFFICIENT_BUFFER) {
        return FailHttp(error, "WinHttpQueryHeaders(ContentLength)", code);
      }
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request_->get(), WINHTTP_QUERY_CONTENT_LENGTH,
                             WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return FailLastHttp(error, "WinHttpQueryHeaders(ContentLength)");
    }
    text.resize(size / sizeof(wchar_t));
    const std::optional<std::string> utf8 = Utf16ToUtf8(internal::FromWide(text));
    if (!utf8) {
      return FailHttp(error, "WinHttpQueryHeaders(ContentLength)",
                      ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    }
    *value = std::string(TrimWhiteSpace(*utf8));
    *present = true;
    return true;
  }

  bool QueryDataAvailable(std::size_t* available, Error* error) override {
    *available = 0;
    if (state_ != State::kReceived) return FailState(error, "WinHttpQueryDataAvailable");
    DWORD count = 0;
    if (!WinHttpQueryDataAvailable(request_->get(), &count)) {
      return FailLastHttp(error, "WinHttpQueryDataAvailable");
    }
    if (count == 0 && !BodyComplete()) return FailCutShort(error, "WinHttpQueryDataAvailable");
    *available = count;
    return true;
  }

  bool ReadData(std::span<std::uint8_t> buffer, std::size_t* read, Error* error) override {
    *read = 0;
    if (state_ != State::kReceived) return FailState(error, "WinHttpReadData");
    if (buffer.empty()) return true;
    // Asks first how much has arrived and reads no more than that: a read for more than has
    // arrived may wait for the rest (Wine's does), where the contract returns what is there.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_->get(), &available)) {
      return FailLastHttp(error, "WinHttpQueryDataAvailable");
    }
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), available));
    if (wanted > 0 && !WinHttpReadData(request_->get(), buffer.data(), wanted, &got)) {
      return FailLastHttp(error, "WinHttpReadData");
    }
    if (got == 0 && !BodyComplete()) return FailCutShort(error, "WinHttpReadData");
    body_read_ += got;
    *read = got;
    return true;
  }

 private:
  enum class State { kOpened, kWriting, kSent, kReceived, kFailed };

  [[nodiscard]] bool BodyComplete() const {
    return !expected_body_ || body_read_ >= *expected_body_;
  }

  static bool FailCutShort(Error* error, std::string_view call) {
    return FailCall(error, call, kHttpErrorConnectionError,
                    HttpErrorMessage(kHttpErrorConnectionError) +
                        " (the body ended before its Content-Length)");
  }

  std::shared_ptr<InternetHandle> request_;
  const bool head_;
  State state_ = State::kOpened;
  std::uint64_t announced_ = 0;  // streamed body length
  std::uint64_t taken_ = 0;      // streamed body bytes written
  std::optional<std::uint64_t> expected_body_;
  std::uint64_t body_read_ = 0;
};

class WinHttpConnection final : public HttpConnection {
 public:
  WinHttpConnection(std::shared_ptr<SessionState> session,
                    std::shared_ptr<InternetHandle> connection)
      : session_(std::move(session)), connection_(std::move(connection)) {}

  std::unique_ptr<HttpRequest> OpenRequest(std::u16string_view method, std::u16string_view path,
                                           const std::vector<std::u16string>& accept_types,
                                           bool secure, Error* error) override {
    if (!IsHttpMethod(method)) {
      Fail(error, kErrorInvalidParameter, "invalid request method");
      return nullptr;
    }
    if (!IsHttpRequestPath(path)) {
      Fail(error, kHttpErrorInvalidUrl, HttpErrorMessage(kHttpErrorInvalidUrl));
      return nullptr;
    }
    std::vector<std::wstring> types;
    for (const std::u16string& type : accept_types) {
      if (!IsHttpAcceptType(type)) {
        Fail(error, kErrorInvalidParameter, "invalid accept type");
        return nullptr;
      }
      types.push_back(Wide(type));
    }
    std::vector<LPCWSTR> type_pointers;
    for (const std::wstring& type : types) type_pointers.push_back(type.c_str());
    type_pointers.push_back(nullptr);

    const std::wstring verb = Wide(method);
    const std::wstring object = Wide(path);
    HINTERNET handle = WinHttpOpenRequest(
        connection_->get(), verb.c_str(), object.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER,
        types.empty() ? WINHTTP_DEFAULT_ACCEPT_TYPES : type_pointers.data(),
        secure ? WINHTTP_FLAG_SECURE : 0);
    if (handle == nullptr) {
      FailLastHttp(error, "WinHttpOpenRequest");
      return nullptr;
    }
    auto request = std::make_shared<InternetHandle>(handle, connection_);
    // Redirects are followed, never from HTTPS to HTTP: WinHTTP's own default, set here so that
    // it is stated rather than assumed.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
      FailLastHttp(error, "WinHttpSetOption(RedirectPolicy)");
      return nullptr;
    }
    HttpTimeouts timeouts;
    {
      std::lock_guard lock(session_->mutex);
      timeouts = session_->timeouts;
    }
    if (!ApplyTimeouts(handle, timeouts, /*request=*/true, error)) return nullptr;
    const bool head = method == u"HEAD";
    return std::make_unique<WinHttpRequest>(std::move(request), head);
  }

 private:
  std::shared_ptr<SessionState> session_;
  std::shared_ptr<InternetHandle> connection_;
};

class WinHttpSession final : public HttpSession {
 public:
  explicit WinHttpSession(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}

  bool SetTimeouts(const HttpTimeouts& timeouts, Error* error) override {
    if (!ApplyTimeouts(state_->session->get(), timeouts, /*request=*/false, error)) return false;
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
    const std::optional<std::u16string> server = HttpServerName(host);
    if (!server) {
      Fail(error, kHttpErrorInvalidUrl, "invalid host name");
      return nullptr;
    }
    HINTERNET handle = WinHttpConnect(state_->session->get(), Wide(*server).c_str(), port, 0);
    if (handle == nullptr) {
      FailLastHttp(error, "WinHttpConnect");
      return nullptr;
    }
    return std::make_unique<WinHttpConnection>(
        state_, std::make_shared<InternetHandle>(handle, state_->session));
  }

 private:
  std::shared_ptr<SessionState> state_;
};

// TLS 1.2, and 1.3 where the system takes it. Windows 7 SP1 and 8.0 offer only SSL 3 and TLS 1.0
// unless told (WinHTTP takes TLS 1.1 and 1.2 there once update KB3140245 is installed), so against
// a server that speaks TLS 1.2 and later every request would fail with 12175; later systems offer
// what they support by default. A system that takes neither setting keeps its own default.
void OfferModernTls(HINTERNET session) {
  constexpr DWORD kTls12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  for (DWORD protocols : {kTls12 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, kTls12}) {
    if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return;
    }
  }
}

class WinHttpClient final : public HttpClient {
 public:
  std::unique_ptr<HttpSession> OpenSession(std::u16string_view user_agent, Error* error) override {
    if (!IsHttpUserAgent(user_agent)) {
      Fail(error, kErrorInvalidParameter, "invalid user agent");
      return nullptr;
    }
    // The service's default proxy configuration; synchronous handles.
    HINTERNET handle = WinHttpOpen(Wide(user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (handle == nullptr) {
      FailLastHttp(error, "WinHttpOpen");
      return nullptr;
    }
    auto state = std::make_shared<SessionState>();
    state->session = std::make_shared<InternetHandle>(handle);
    OfferModernTls(handle);
    if (!ApplyTimeouts(handle, state->timeouts, /*request=*/false, error)) return nullptr;
    return std::make_unique<WinHttpSession>(std::move(state));
  }
};

}  // namespace

// The text of WinHTTP's own message table; codes it has no text for (file-system codes among
// them) give none.
std::string HttpErrorMessage(std::uint32_t code) {
  static const HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  if (winhttp == nullptr) return {};
  return WindowsErrorText(code, winhttp);
}

std::string HttpErrorReason(const Error& error) { return HttpErrorMessage(error.code); }

std::unique_ptr<HttpClient> NewSystemHttpClient(const HttpClientOptions& /*options*/) {
  return std::make_unique<WinHttpClient>();
}

}  // namespace platform
