// HTTP client on libcurl (OpenSSL backend).
//
// Each request is one easy handle driven by a multi handle of its own while it runs, so the caller
// pulls the transfer forward step by step: Send drives it until the response headers are in,
// ReadData drives it until body bytes arrive. A request borrows its multi handle from the session
// and gives it back when it is destroyed; the multi handle's connection cache keeps a connection
// whose response was read to its end, so the session's next request to the same host reuses it
// and skips the TCP and TLS handshakes (as the Windows HTTP service does). A connection whose
// response was not read to its end, or that failed, is closed instead.
//
// Body bytes: while ReadData waits, the write callback copies them straight into the caller's
// buffer and keeps only the part of a chunk that does not fit; once that buffer is full, it
// pauses the transfer. Otherwise it keeps at most kBodyBufferLimit bytes (or one callback's chunk
// when nothing is kept) and pauses beyond that. Memory stays bounded whatever the body's size.
//
// Request bodies: Send copies the whole body and hands it to libcurl at once. SendWithLength lets
// libcurl pull the body through its read callback: WriteData offers the caller's piece and drives
// the transfer until the callback has copied all of it; with nothing offered the callback pauses
// the upload. Either way the length is announced (Content-Length), never chunked.
//
// Every request is HTTP/1.1 (CURLOPT_HTTP_VERSION), which also keeps "h2" out of the TLS ALPN
// offer. A header line with an empty value goes to libcurl as "Name;", libcurl's form for an
// empty header: "Name:" would tell libcurl to drop the header instead.
//
// Timeouts: resolve + connect (including the TLS handshake) form libcurl's connect timeout. Once
// the request is being sent, the send timeout (until the request is out) and then the receive
// timeout (afterwards) limit how long no byte may move in either direction.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/http_client.h"
#include "platform/http_request_rules.h"
#include "platform/posix/http_client_posix.h"
#include "platform/posix/openssl_posix.h"
#include "platform/text.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kBodyBufferLimit = 64 * 1024;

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

// The system's trusted roots come as one bundle file and as a directory of the same certificates
// named by subject hash. Loading the bundle parses every root (tens of milliseconds) on each new
// connection; the directory is searched only for the issuers a chain names. The directory is used
// instead of the bundle when libcurl knows both and the directory exists.
bool UseSystemRootsByHash(CURL* easy) {
  const char* bundle = nullptr;
  const char* directory = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_CAPATH, &directory) != CURLE_OK || bundle == nullptr ||
      directory == nullptr) {
    return false;
  }
  std::error_code ignored;
  return std::filesystem::is_directory(directory, ignored);
}

struct CodeText {
  std::uint32_t code;
  CURLcode representative;
};

// The libcurl failure whose text stands for each client code.
constexpr CodeText kCodeTexts[] = {
    {kHttpErrorOutOfHandles, CURLE_OUT_OF_MEMORY},
    {kHttpErrorTimeout, CURLE_OPERATION_TIMEDOUT},
    {kHttpErrorInternal, CURLE_FAILED_INIT},
    {kHttpErrorInvalidUrl, CURLE_URL_MALFORMAT},
    {kHttpErrorUnrecognizedScheme, CURLE_UNSUPPORTED_PROTOCOL},
    {kHttpErrorNameNotResolved, CURLE_COULDNT_RESOLVE_HOST},
    {kHttpErrorOperationCancelled, CURLE_ABORTED_BY_CALLBACK},
    {kHttpErrorIncorrectHandleState, CURLE_BAD_FUNCTION_ARGUMENT},
    {kHttpErrorCannotConnect, CURLE_COULDNT_CONNECT},
    {kHttpErrorConnectionError, CURLE_RECV_ERROR},
    {kHttpErrorInvalidServerResponse, CURLE_WEIRD_SERVER_REPLY},
    {kHttpErrorSecureFailure, CURLE_PEER_FAILED_VERIFICATION},
};

std::uint32_t CodeFromCurl(CURLcode result) {
  switch (result) {
    case CURLE_OK: return kErrorSuccess;
    case CURLE_OUT_OF_MEMORY: return kErrorNotEnoughMemory;
    case CURLE_OPERATION_TIMEDOUT: return kHttpErrorTimeout;
    case CURLE_URL_MALFORMAT: return kHttpErrorInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return kHttpErrorUnrecognizedScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kHttpErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kHttpErrorCannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return kHttpErrorConnectionError;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return kHttpErrorInvalidServerResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return kHttpErrorSecureFailure;
    case CURLE_ABORTED_BY_CALLBACK: return kHttpErrorOperationCancelled;
    default: return kHttpErrorCurlBase | static_cast<std::uint32_t>(result);
  }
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

// The idle multi handles of a session, each with the connections it keeps alive. A multi handle
// serves one request at a time; concurrent requests borrow different ones.
class MultiPool {
 public:
  MultiPool() = default;
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;
  ~MultiPool() {
    for (CURLM* multi : idle_) curl_multi_cleanup(multi);
  }

  // An idle multi handle, or a new one; nullptr when libcurl cannot make one.
  CURLM* Borrow() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  // Takes back a multi handle that has no easy handles left.
  void Return(CURLM* multi) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex_;
  std::vector<CURLM*> idle_;
};

struct SessionState {
  std::string user_agent;
  HttpTimeouts timeouts;
  HttpClientOptions options;
  std::mutex mutex;  // guards timeouts
  MultiPool multis;
};

class CurlRequest final : public HttpRequest {
 public:
  CurlRequest(std::shared_ptr<SessionState> session, std::string method, std::string url,
              std::vector<std::string> headers, bool secure, HttpTimeouts timeouts)
      : session_(std::move(session)),
        method_(std::move(method)),
        url_(std::move(url)),
        header_lines_(std::move(headers)),
        secure_(secure),
        timeouts_(timeouts) {}

  ~CurlRequest() override {
    // Removing an unfinished transfer closes its connection; a finished one stays in the multi
    // handle's cache for the session's next request.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) session_->multis.Return(multi_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  }

  bool SetTimeouts(const HttpTimeouts& timeouts, Error* error) override {
    if (state_ != State::kOpened) return FailState(error, "SetTimeouts after Send");
    timeouts_ = timeouts;
    return true;
  }

  bool AddHeaders(std::u16string_view headers, Error* error) override {
    if (state_ != State::kOpened) return FailState(error, "AddHeaders after Send");
    if (!Utf16ToUtf8(headers)) {
      return Fail(error, kErrorInvalidParameter, "headers are not valid UTF-16");
    }
    const std::optional<std::vector<std::u16string_view>> lines = SplitHttpHeaderLines(headers);
    if (!lines) return Fail(error, kErrorInvalidParameter, "malformed header line");
    for (const std::u16string_view line : *lines) {
      std::string& text = header_lines_.emplace_back();
      AppendUtf16AsUtf8(line, text);  // cannot fail: the line is valid UTF-16
    }
    return true;
  }

  bool Send(std::span<const std::uint8_t> body, Error* error) override {
    if (state_ != State::kOpened) return FailState(error, "Send called twice");
    state_ = State::kSent;
    body_.assign(body.begin(), body.end());
    body_length_ = body_.size();
    if (!StartTransfer(error)) return false;
    if (!Drive([this] { return headers_complete_; })) {
      // A failure after the whole request went out belongs to ReceiveResponse.
      if (!request_sent_) return Fail(error, failure_.code, failure_.text);
    }
    return true;
  }

  bool SendWithLength(std::uint32_t total_length, Error* error) override {
    if (total_length == 0) return Send({}, error);
    if (state_ != State::kOpened) return FailState(error, "Send called twice");
    state_ = State::kWriting;
    streamed_ = true;
    body_length_ = total_length;
    if (!StartTransfer(error)) return false;
    // Until libcurl asks for the first body bytes: the connection and the headers are through.
    if (!Drive([this] { return upload_paused_ || headers_complete_; })) {
      return Fail(error, failure_.code, failure_.text);
    }
    return true;
  }

  bool WriteData(std::span<const std::uint8_t> data, std::size_t* written,
                 Error* error) override {
    *written = 0;
    if (state_ != State::kWriting) return FailState(error, "WriteData without SendWithLength");
    if (data.size() > body_length_ - body_taken_) {
      return Fail(error, kErrorInvalidParameter, "more data than the announced length");
    }
    if (data.empty()) return true;
    source_ = data;
    source_taken_ = 0;
    ResumeUpload();
    const bool ok = Drive([this] { return source_taken_ == source_.size(); });
    *written = source_taken_;
    source_ = {};
    if (*written == data.size()) {
      // A failure once the last byte was taken belongs to ReceiveResponse.
      if (body_taken_ == body_length_) state_ = State::kSent;
      return true;
    }
    if (!ok) return Fail(error, failure_.code, failure_.text);
    return Fail(error, kHttpErrorConnectionError,
                "the server ended the exchange before the request body was sent");
  }

  bool ReceiveResponse(Error* error) override {
    if (state_ == State::kWriting) {
      return FailState(error, "ReceiveResponse before the announced body was written");
    }
    if (state_ != State::kSent) return FailState(error, "ReceiveResponse without Send");
    if (!Drive([this] { return headers_complete_; })) {
      return Fail(error, failure_.code, failure_.text);
    }
    if (!headers_complete_) {
      return Fail(error, kHttpErrorInvalidServerResponse,
                  "the server closed the connection without a response");
    }
    state_ = State::kReceived;
    return true;
  }

  bool QueryStatusCode(std::uint32_t* status, Error* error) override {
    if (state_ != State::kReceived) return FailState(error, "no response");
    *status = status_;
    return true;
  }

  bool QueryContentLength(std::string* value, bool* present, Error* error) override {
    if (state_ != State::kReceived) return FailState(error, "no response");
    *present = content_length_.has_value();
    *value = content_length_.value_or("");
    return true;
  }

  bool QueryDataAvailable(std::size_t* available, Error* error) override {
    *available = 0;
    if (state_ != State::kReceived) return FailState(error, "no response");
    if (!FillBuffer(error)) return false;
    *available = buffer_.size() - buffer_read_;
    return true;
  }

  bool ReadData(std::span<std::uint8_t> buffer, std::size_t* read, Error* error) override {
    *read = 0;
    if (state_ != State::kReceived) return FailState(error, "no response");
    if (buffer.empty()) return true;
    if (buffer_read_ < buffer_.size()) {
      *read = TakeBuffered(buffer);
      return true;
    }
    // Nothing kept: the transfer delivers into the caller's buffer until a round of it brought
    // something (or filled it).
    target_ = buffer;
    target_filled_ = 0;
    Resume();
    const bool ok = Drive([this] { return target_filled_ > 0; });
    *read = target_filled_;
    target_ = {};
    target_filled_ = 0;
    if (*read > 0) return true;  // a failure is reported once these bytes are handed out
    if (!ok) return Fail(error, failure_.code, failure_.text);
    if (buffer_read_ < buffer_.size()) *read = TakeBuffered(buffer);
    return true;
  }

 private:
  enum class State { kOpened, kWriting, kSent, kReceived };

  template <typename T>
  bool Set(CURLoption option, T value, Error* error) {
    const CURLcode result = curl_easy_setopt(easy_, option, value);
    if (result == CURLE_OK) return true;
    return Fail(error, CodeFromCurl(result), curl_easy_strerror(result));
  }

  // Sets up and starts the transfer; a failure here is also what later calls report.
  bool StartTransfer(Error* error) {
    Error setup_error;
    if (SetUpTransfer(&setup_error)) return true;
    Finish(setup_error.code, setup_error.text);
    return Fail(error, setup_error.code, setup_error.text);
  }

  bool SetUpTransfer(Error* error) {
    easy_ = curl_easy_init();
    multi_ = session_->multis.Borrow();
    if (easy_ == nullptr || multi_ == nullptr) {
      return Fail(error, kHttpErrorInternal, "cannot create a libcurl handle");
    }
    error_buffer_[0] = '\0';
    const long connect_ms =
        timeouts_.resolve_ms == 0 || timeouts_.connect_ms == 0
            ? 0L
            : static_cast<long>(timeouts_.resolve_ms) + static_cast<long>(timeouts_.connect_ms);
    const bool body_method = method_ != "GET" && method_ != "HEAD";
    bool ok = Set(CURLOPT_ERRORBUFFER, error_buffer_, error) &&
              Set(CURLOPT_URL, url_.c_str(), error) &&
              Set(CURLOPT_PROTOCOLS_STR, secure_ ? "https" : "http", error) &&
              Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), error) &&
              Set(CURLOPT_NOSIGNAL, 1L, error) &&
              Set(CURLOPT_PATH_AS_IS, 1L, error) &&
              // Redirects are followed as WinHTTP follows them by default: at most 10, and from
              // HTTPS only to HTTPS. A streamed body cannot be sent twice, so its request takes
              // a redirect as its response.
              Set(CURLOPT_FOLLOWLOCATION, streamed_ ? 0L : 1L, error) &&
              Set(CURLOPT_MAXREDIRS, 10L, error) &&
              Set(CURLOPT_REDIR_PROTOCOLS_STR, secure_ ? "https" : "http,https", error) &&
              Set(CURLOPT_PROXY, "", error) &&  // no proxy from the environment
              Set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED), error) &&
              Set(CURLOPT_SSL_VERIFYPEER, 1L, error) &&
              Set(CURLOPT_SSL_VERIFYHOST, 2L, error) &&
              Set(CURLOPT_USERAGENT, session_->user_agent.c_str(), error) &&
              Set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms, error) &&
              Set(CURLOPT_HEADERFUNCTION, &CurlRequest::OnHeader, error) &&
              Set(CURLOPT_HEADERDATA, this, error) &&
              Set(CURLOPT_WRITEFUNCTION, &CurlRequest::OnWrite, error) &&
              Set(CURLOPT_WRITEDATA, this, error) &&
              Set(CURLOPT_DEBUGFUNCTION, &CurlRequest::OnTraffic, error) &&
              Set(CURLOPT_DEBUGDATA, this, error) &&
              Set(CURLOPT_VERBOSE, 1L, error);  // feeds OnTraffic only
    if (ok && UseSystemRootsByHash(easy_)) ok = Set(CURLOPT_CAINFO, nullptr, error);
    if (ok && !session_->options.extra_ca_file.empty()) {
      ok = Set(CURLOPT_SSL_CTX_FUNCTION, &CurlRequest::OnSslContext, error) &&
           Set(CURLOPT_SSL_CTX_DATA, this, error);
    }
    if (ok && method_ == "HEAD") {
      ok = Set(CURLOPT_NOBODY, 1L, error);
    } else if (ok && (body_method || body_length_ > 0)) {
      // Through the POST machinery every method announces its body length, 0 included.
      ok = Set(CURLOPT_POST, 1L, error) &&
           Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length_), error);
      if (ok && streamed_) {
        ok = Set(CURLOPT_READFUNCTION, &CurlRequest::OnRead, error) &&
             Set(CURLOPT_READDATA, this, error);
      } else if (ok) {
        ok = Set(CURLOPT_POSTFIELDS,
                 body_.empty() ? "" : reinterpret_cast<const char*>(body_.data()), error);
      }
      if (ok && method_ != "POST") ok = Set(CURLOPT_CUSTOMREQUEST, method_.c_str(), error);
    } else if (ok) {
      ok = Set(CURLOPT_HTTPGET, 1L, error);
    }
    if (!ok) return false;

    // libcurl's own additions that the Windows HTTP service does not make are removed unless the
    // caller set them: a default Accept, a form Content-Type and the 100-continue wait. "Name:"
    // removes a header in libcurl, so the caller's empty values go as "Name;".
    std::vector<std::string> lines;
    for (const std::string& line : header_lines_) {
      const std::size_t colon = line.find(':');
      const bool empty_value = line.find_first_not_of(" \t", colon + 1) == std::string::npos;
      lines.push_back(empty_value ? line.substr(0, colon) + ";" : line);
    }
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      const std::size_t length = std::strlen(name);
      const bool given = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.size() > length && (line[length] == ':' || line[length] == ';') &&
               strncasecmp(line.c_str(), name, length) == 0;
      });
      if (!given) lines.push_back(std::string(name) + ":");
    }
    for (const std::string& line : lines) {
      curl_slist* next = curl_slist_append(header_list_, line.c_str());
      if (next == nullptr) return Fail(error, kErrorNotEnoughMemory, "cannot add a header");
      header_list_ = next;
    }
    if (!Set(CURLOPT_HTTPHEADER, header_list_, error)) return false;

    const CURLMcode added = curl_multi_add_handle(multi_, easy_);
    if (added != CURLM_OK) return Fail(error, kHttpErrorInternal, curl_multi_strerror(added));
    added_ = true;
    last_traffic_ = SteadyClock::now();
    return true;
  }

  // Runs the transfer until `ready()` holds or the transfer ends. False when the transfer failed
  // (failure_ says why); true when `ready()` holds or the transfer ended cleanly.
  template <typename Ready>
  bool Drive(Ready ready) {
    while (true) {
      if (ready()) return true;
      if (finished_) return !failed_;
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi_, &running);
      if (performed != CURLM_OK) {
        Finish(kHttpErrorInternal, curl_multi_strerror(performed));
        continue;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        const CURLcode result = message->data.result;
        if (result == CURLE_OK) {
          Finish(kErrorSuccess, "");
        } else {
          Finish(CodeFromCurl(result),
                 error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(result));
        }
      }
      if (finished_ || ready()) continue;
      if (IdleTooLong()) continue;
      int events = 0;
      curl_multi_poll(multi_, nullptr, 0, 50, &events);
    }
  }

  bool IdleTooLong() {
    if (!request_started_) return false;  // libcurl's connect timeout covers this phase
    const std::uint32_t limit = request_sent_ ? timeouts_.receive_ms : timeouts_.send_ms;
    if (limit == 0) return false;
    if (SteadyClock::now() - last_traffic_ < std::chrono::milliseconds(limit)) return false;
    Finish(kHttpErrorTimeout, std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                  ": no data " + (request_sent_ ? "received" : "sent") +
                                  " for " + std::to_string(limit) + " ms");
    return true;
  }

  void Finish(std::uint32_t code, std::string text) {
    finished_ = true;
    if (code != kErrorSuccess) {
      failed_ = true;
      failure_ = Error{code, std::move(text)};
    }
  }

  // Buffers body bytes, or learns that the body ended. False when the transfer failed and no
  // buffered bytes are left to hand out first.
  bool FillBuffer(Error* error) {
    if (buffer_read_ < buffer_.size()) return true;
    Resume();
    if (!Drive([this] { return buffer_read_ < buffer_.size(); }) &&
        buffer_read_ == buffer_.size()) {
      return Fail(error, failure_.code, failure_.text);
    }
    return true;
  }

  // Lets a paused transfer go on. libcurl hands over the chunk it held back at once, so the
  // destination (target_ or the buffer) must be ready before.
  void Resume() {
    if (!paused_ || finished_) return;
    paused_ = false;
    last_traffic_ = SteadyClock::now();  // time spent paused is the reader's, not the peer's
    curl_easy_pause(easy_, upload_paused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  }

  // Lets a paused upload go on; source_ must hold the next piece before.
  void ResumeUpload() {
    if (!upload_paused_ || finished_) return;
    upload_paused_ = false;
    last_traffic_ = SteadyClock::now();  // time spent paused is the writer's, not the peer's
    curl_easy_pause(easy_, paused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }

  // Moves kept body bytes to `buffer`; returns their number.
  std::size_t TakeBuffered(std::span<std::uint8_t> buffer) {
    const std::size_t count = std::min(buffer.size(), buffer_.size() - buffer_read_);
    std::memcpy(buffer.data(), buffer_.data() + buffer_read_, count);
    buffer_read_ += count;
    if (buffer_read_ == buffer_.size()) {
      buffer_.clear();
      buffer_read_ = 0;
    }
    return count;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlRequest*>(self_ptr);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    self->last_traffic_ = SteadyClock::now();
    if (line.starts_with("HTTP/")) {
      // A new response (an interim 1xx is followed by the final one).
      self->status_ = 0;
      self->content_length_.reset();
      self->headers_complete_ = false;
      self->redirected_ = false;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::uint32_t status = 0;
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          status = status * 10 + static_cast<std::uint32_t>(line[i] - '0');
        }
        self->status_ = status;
      }
    } else if (line.empty()) {
      // A redirect that is followed is not the response: the next one comes on its heels.
      if (self->status_ >= 200 && !self->redirected_) self->headers_complete_ = true;
    } else {
      const std::size_t colon = line.find(':');
      if (colon == 14 && strncasecmp(line.data(), "Content-Length", 14) == 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
          value.remove_suffix(1);
        }
        self->content_length_ = std::string(value);
      } else if (colon == 8 && strncasecmp(line.data(), "Location", 8) == 0) {
        const std::uint32_t status = self->status_;
        self->redirected_ = !self->streamed_ && (status == 301 || status == 302 || status == 303 ||
                                                 status == 307 || status == 308);
      }
    }
    return length;
  }

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlRequest*>(self_ptr);
    const std::size_t length = size * count;
    if (!self->target_.empty()) {
      // ReadData waits, with nothing kept: its buffer comes first, the rest of the chunk is kept.
      const std::size_t room = self->target_.size() - self->target_filled_;
      if (room == 0) {
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      const std::size_t direct = std::min(room, length);
      std::memcpy(self->target_.data() + self->target_filled_, data, direct);
      self->target_filled_ += direct;
      self->buffer_.insert(self->buffer_.end(),
                           reinterpret_cast<const std::uint8_t*>(data) + direct,
                           reinterpret_cast<const std::uint8_t*>(data) + length);
      self->last_traffic_ = SteadyClock::now();
      return length;
    }
    const std::size_t buffered = self->buffer_.size() - self->buffer_read_;
    if (buffered > 0 && buffered + length > kBodyBufferLimit) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->buffer_read_ > 0) {
      self->buffer_.erase(self->buffer_.begin(),
                          self->buffer_.begin() + static_cast<long>(self->buffer_read_));
      self->buffer_read_ = 0;
    }
    self->buffer_.insert(self->buffer_.end(), reinterpret_cast<const std::uint8_t*>(data),
                         reinterpret_cast<const std::uint8_t*>(data) + length);
    self->last_traffic_ = SteadyClock::now();
    return length;
  }

  // Hands libcurl the next bytes of the piece WriteData offers; pauses the upload when that piece
  // is used up. libcurl stops asking once the announced length was taken.
  static std::size_t OnRead(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<CurlRequest*>(self_ptr);
    const std::size_t left = self->source_.size() - self->source_taken_;
    if (left == 0) {
      self->upload_paused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    const std::size_t copied = std::min(size * count, left);
    std::memcpy(data, self->source_.data() + self->source_taken_, copied);
    self->source_taken_ += copied;
    self->body_taken_ += copied;
    return copied;
  }

  // Sees every byte that goes over the wire: tracks when the request is out and when traffic
  // last moved.
  static int OnTraffic(CURL*, curl_infotype type, char*, std::size_t size, void* self_ptr) {
    auto* self = static_cast<CurlRequest*>(self_ptr);
    switch (type) {
      case CURLINFO_HEADER_OUT:
        self->request_started_ = true;
        self->body_sent_ = 0;
        self->request_sent_ = self->body_length_ == 0;
        self->last_traffic_ = SteadyClock::now();
        break;
      case CURLINFO_DATA_OUT:
        self->body_sent_ += size;
        if (self->body_sent_ >= self->body_length_) self->request_sent_ = true;
        self->last_traffic_ = SteadyClock::now();
        break;
      case CURLINFO_HEADER_IN:
      case CURLINFO_DATA_IN:
      case CURLINFO_SSL_DATA_IN:
      case CURLINFO_SSL_DATA_OUT:
        self->last_traffic_ = SteadyClock::now();
        break;
      default:
        break;
    }
    return 0;
  }

  // Adds the extra CA file to the roots libcurl has already loaded.
  static CURLcode OnSslContext(CURL*, void* ssl_context, void* self_ptr) {
    auto* self = static_cast<CurlRequest*>(self_ptr);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (store == nullptr ||
        X509_STORE_load_file(store, self->session_->options.extra_ca_file.c_str()) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  const std::shared_ptr<SessionState> session_;  // outlives the borrowed multi handle
  std::string method_;
  std::string url_;
  std::vector<std::string> header_lines_;
  bool secure_;
  HttpTimeouts timeouts_;

  State state_ = State::kOpened;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;  // easy_ is in multi_
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::vector<std::uint8_t> body_;  // the whole body given to Send
  std::uint64_t body_length_ = 0;   // the announced length
  bool streamed_ = false;           // the body comes through WriteData

  std::span<const std::uint8_t> source_;  // while WriteData waits: the caller's piece
  std::size_t source_taken_ = 0;
  std::uint64_t body_taken_ = 0;  // streamed body bytes libcurl has taken
  bool upload_paused_ = false;

  SteadyClock::time_point last_traffic_;
  bool request_started_ = false;
  bool request_sent_ = false;
  std::size_t body_sent_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  Error failure_;

  std::uint32_t status_ = 0;
  std::optional<std::string> content_length_;
  bool headers_complete_ = false;
  bool redirected_ = false;  // the response names a Location that is followed

  std::vector<std::uint8_t> buffer_;  // kept body bytes, from buffer_read_ on
  std::size_t buffer_read_ = 0;
  bool paused_ = false;
  std::span<std::uint8_t> target_;  // while ReadData waits: the caller's buffer
  std::size_t target_filled_ = 0;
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
    return std::make_unique<CurlRequest>(session_, *method8, std::move(url), std::move(headers),
                                         secure, timeouts);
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

std::string HttpErrorMessage(std::uint32_t code) {
  if ((code & 0xFF000000u) == kHttpErrorCurlBase) {
    return curl_easy_strerror(static_cast<CURLcode>(code & 0xFFFFu));
  }
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == code) return curl_easy_strerror(entry.representative);
  }
  return "";
}

std::string HttpErrorReason(const Error& error) {
  std::string message = HttpErrorMessage(error.code);
  // The client's failures carry libcurl's error buffer (or its text for the code) as their text.
  if (message.empty() || error.text.empty()) return message;
  return error.text;
}

std::unique_ptr<HttpClient> NewSystemHttpClient(const HttpClientOptions& options) {
  return std::make_unique<CurlClient>(options);
}

}  // namespace platform
