// Every request is HTTP/1.1 (CURLOPT_HTTP_VERSION), which also keeps "h2" out of the TLS ALPN
// offer. A header line with an empty value goes to libcurl as "Name;", libcurl's form for an
// empty header: "Name:" would tell libcurl to drop the header instead.
#include "platform/posix/http_transfer_posix.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/posix/curl_errors_posix.h"
#include "platform/posix/tls_trust_posix.h"
#include "platform/text.h"

namespace platform::internal {
namespace {

constexpr std::size_t kBodyBufferLimit = 64 * 1024;

// The status code of a status line ("HTTP/1.1 200 OK"); 0 when it names none.
std::uint32_t StatusOf(std::string_view line) {
  std::uint32_t status = 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return status;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') break;
    status = status * 10 + static_cast<std::uint32_t>(line[i] - '0');
  }
  return status;
}

// The caller's header lines as libcurl takes them. libcurl's own additions that the Windows HTTP
// service does not make are removed unless the caller set them: a default Accept, a form
// Content-Type and the 100-continue wait. "Name:" removes a header in libcurl, so the caller's
// empty values go as "Name;".
std::vector<std::string> CurlHeaderLines(const std::vector<std::string>& header_lines) {
  std::vector<std::string> lines;
  for (const std::string& line : header_lines) {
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
  return lines;
}

}  // namespace

MultiPool::~MultiPool() {
  for (CURLM* multi : idle_) curl_multi_cleanup(multi);
}

CURLM* MultiPool::Borrow() {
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

void MultiPool::Return(CURLM* multi) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(multi);
}

CurlTransfer::CurlTransfer(std::shared_ptr<SessionState> session) : session_(std::move(session)) {}

CurlTransfer::~CurlTransfer() {
  if (easy_ != nullptr) {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
  }
  if (multi_ != nullptr) session_->multis.Return(multi_);
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
}

std::uint64_t CurlTransfer::body_owed() const { return streamed_ ? body_length_ - body_taken_ : 0; }

bool CurlTransfer::Send(TransferRequest request, std::span<const std::uint8_t> body, Error* error) {
  body_.assign(body.begin(), body.end());
  body_length_ = body_.size();
  if (!Start(std::move(request), error)) return false;
  if (!Drive([this] { return responded() != nullptr; }) &&
      !std::get<NoResponse>(state_).request_out) {
    return FailWithOutcome(error);
  }
  return true;
}

bool CurlTransfer::SendWithLength(TransferRequest request, std::uint64_t total_length,
                                  Error* error) {
  streamed_ = true;
  body_length_ = total_length;
  if (!Start(std::move(request), error)) return false;
  // Until libcurl asks for the first body bytes: the connection and the headers are through.
  if (!Drive([this] { return (paused_ & CURLPAUSE_SEND) != 0 || responded() != nullptr; })) {
    return FailWithOutcome(error);
  }
  return true;
}

bool CurlTransfer::Write(std::span<const std::uint8_t> data, std::size_t* written, Error* error) {
  source_ = data;
  source_taken_ = 0;
  Unpause(CURLPAUSE_SEND);
  const bool ok = Drive([this] { return source_taken_ == source_.size(); });
  *written = source_taken_;
  source_ = {};
  if (*written == data.size()) return true;
  if (!ok) return FailWithOutcome(error);
  return Fail(error, kHttpErrorConnectionError,
              "the server ended the exchange before the request body was sent");
}

bool CurlTransfer::ReceiveResponse(Error* error) {
  if (!Drive([this] { return responded() != nullptr; })) return FailWithOutcome(error);
  if (responded() == nullptr) {
    return Fail(error, kHttpErrorInvalidServerResponse,
                "the server closed the connection without a response");
  }
  TakeResponse();
  return true;
}

bool CurlTransfer::QueryDataAvailable(std::size_t* available, Error* error) {
  if (buffer_read_ == buffer_.size()) {
    Unpause(CURLPAUSE_RECV);
    if (!Drive([this] { return buffer_read_ < buffer_.size(); }) &&
        buffer_read_ == buffer_.size()) {
      return FailWithOutcome(error);
    }
  }
  *available = buffer_.size() - buffer_read_;
  return true;
}

bool CurlTransfer::ReadData(std::span<std::uint8_t> buffer, std::size_t* read, Error* error) {
  if (buffer_read_ < buffer_.size()) {
    *read = TakeBuffered(buffer);
    return true;
  }
  // Nothing kept: the transfer delivers into the caller's buffer until a round of it brought
  // something (or filled it).
  target_ = buffer;
  target_filled_ = 0;
  Unpause(CURLPAUSE_RECV);
  const bool ok = Drive([this] { return target_filled_ > 0; });
  *read = target_filled_;
  target_ = {};
  target_filled_ = 0;
  if (*read > 0) return true;
  if (!ok) return FailWithOutcome(error);
  if (buffer_read_ < buffer_.size()) *read = TakeBuffered(buffer);
  return true;
}

// Transitions: each change of state_ is made here.

// Opened -> Connecting, or -> NoResponse when the transfer cannot be set up (a failure that later
// calls report too).
bool CurlTransfer::Start(TransferRequest request, Error* error) {
  request_ = std::move(request);
  Error setup_error;
  if (SetUp(&setup_error)) {
    state_ = Connecting{};
    return true;
  }
  ReleaseHandles();
  OnEnd(setup_error);
  return Fail(error, setup_error.code, setup_error.text);
}

// The request head went out (again, for a followed redirect).
void CurlTransfer::OnRequestHeadOut() {
  if (!Requesting()) return;
  if (body_length_ == 0) {
    state_ = AwaitingResponse{};
  } else {
    state_ = SendingRequest{};
  }
}

void CurlTransfer::OnBodyOut(std::size_t size) {
  if (auto* sending = std::get_if<SendingRequest>(&state_)) {
    sending->body_sent += size;
    if (sending->body_sent >= body_length_) state_ = AwaitingResponse{};
  } else if (Responded* response = responded(); response != nullptr && response->body_sent) {
    *response->body_sent += size;
    if (*response->body_sent >= body_length_) response->body_sent.reset();
  }
}

// A status line after the head came in (libcurl passes trailers on as header lines) supersedes
// a head not taken yet.
void CurlTransfer::OnStatusLine() {
  const auto* in = std::get_if<ResponseIn>(&state_);
  if (in == nullptr) return;
  if (in->body_sent) {
    state_ = SendingRequest{*in->body_sent};
  } else {
    state_ = AwaitingResponse{};
  }
}

// The final response head is complete.
void CurlTransfer::OnResponseHead() {
  if (!Requesting()) return;
  std::optional<std::uint64_t> body_sent;
  if (const auto* sending = std::get_if<SendingRequest>(&state_)) body_sent = sending->body_sent;
  state_ = ResponseIn{{body_sent, std::nullopt}};
}

// The transfer ended (code 0: cleanly).
void CurlTransfer::OnEnd(Error outcome) {
  if (Responded* response = responded()) {
    response->end = std::move(outcome);
    return;
  }
  const bool request_out = std::holds_alternative<AwaitingResponse>(state_);
  state_ = NoResponse{std::move(outcome), request_out};
}

void CurlTransfer::TakeResponse() {
  const Responded response = std::get<ResponseIn>(state_);
  state_ = ReadingResponse{response};
}

bool CurlTransfer::Requesting() const {
  return std::holds_alternative<Connecting>(state_) ||
         std::holds_alternative<SendingRequest>(state_) ||
         std::holds_alternative<AwaitingResponse>(state_);
}

CurlTransfer::Responded* CurlTransfer::responded() {
  return const_cast<Responded*>(std::as_const(*this).responded());
}

const CurlTransfer::Responded* CurlTransfer::responded() const {
  if (const auto* in = std::get_if<ResponseIn>(&state_)) return in;
  return std::get_if<ReadingResponse>(&state_);
}

const Error* CurlTransfer::Outcome() const {
  if (const auto* none = std::get_if<NoResponse>(&state_)) return &none->outcome;
  const Responded* response = responded();
  return response != nullptr && response->end ? &*response->end : nullptr;
}

// True while the request goes out, false once it is out; nullopt while connecting (libcurl's
// connect timeout covers that) and once the transfer ended.
std::optional<bool> CurlTransfer::RequestGoingOut() const {
  if (std::holds_alternative<SendingRequest>(state_)) return true;
  if (std::holds_alternative<AwaitingResponse>(state_)) return false;
  const Responded* response = responded();
  if (response == nullptr || response->end) return std::nullopt;
  return response->body_sent.has_value();
}

bool CurlTransfer::SetUp(Error* error) {
  easy_ = curl_easy_init();
  multi_ = session_->multis.Borrow();
  if (easy_ == nullptr || multi_ == nullptr) {
    return Fail(error, kHttpErrorInternal, "cannot create a libcurl handle");
  }
  error_buffer_[0] = '\0';
  const auto set = [&](CURLoption option, auto value) {
    return SetCurlOption(easy_, option, value, error);
  };
  const HttpTimeouts& timeouts = request_.timeouts;
  const long connect_ms =
      timeouts.resolve_ms == 0 || timeouts.connect_ms == 0
          ? 0L
          : static_cast<long>(timeouts.resolve_ms) + static_cast<long>(timeouts.connect_ms);
  const std::string& method = request_.method;
  const bool body_method = method != "GET" && method != "HEAD";
  bool ok = set(CURLOPT_ERRORBUFFER, error_buffer_) && set(CURLOPT_URL, request_.url.c_str()) &&
            set(CURLOPT_PROTOCOLS_STR, request_.secure ? "https" : "http") &&
            set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_PATH_AS_IS, 1L) &&
            // Redirects are followed as WinHTTP follows them by default: at most 10, and from
            // HTTPS only to HTTPS. A streamed body cannot be sent twice, so its request takes a
            // redirect as its response.
            set(CURLOPT_FOLLOWLOCATION, streamed_ ? 0L : 1L) && set(CURLOPT_MAXREDIRS, 10L) &&
            set(CURLOPT_REDIR_PROTOCOLS_STR, request_.secure ? "https" : "http,https") &&
            set(CURLOPT_PROXY, "") &&  // no proxy from the environment
            set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) &&
            set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(CURLOPT_USERAGENT, session_->user_agent.c_str()) &&
            set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms) &&
            set(CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader) && set(CURLOPT_HEADERDATA, this) &&
            set(CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite) && set(CURLOPT_WRITEDATA, this) &&
            set(CURLOPT_DEBUGFUNCTION, &CurlTransfer::OnTraffic) && set(CURLOPT_DEBUGDATA, this) &&
            set(CURLOPT_VERBOSE, 1L) &&  // feeds OnTraffic only
            SetUpTlsTrust(easy_, session_->options.extra_ca_file, error);
  if (ok && method == "HEAD") {
    ok = set(CURLOPT_NOBODY, 1L);
  } else if (ok && (body_method || body_length_ > 0)) {
    // Through the POST machinery every method announces its body length, 0 included.
    ok = set(CURLOPT_POST, 1L) &&
         set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length_));
    if (ok && streamed_) {
      ok = set(CURLOPT_READFUNCTION, &CurlTransfer::OnRead) && set(CURLOPT_READDATA, this);
    } else if (ok) {
      ok =
          set(CURLOPT_POSTFIELDS, body_.empty() ? "" : reinterpret_cast<const char*>(body_.data()));
    }
    if (ok && method != "POST") ok = set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (ok) {
    ok = set(CURLOPT_HTTPGET, 1L);
  }
  if (!ok) return false;

  for (const std::string& line : CurlHeaderLines(request_.header_lines)) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return Fail(error, kErrorNotEnoughMemory, "cannot add a header");
    header_list_ = next;
  }
  if (!set(CURLOPT_HTTPHEADER, header_list_)) return false;

  const CURLMcode added = curl_multi_add_handle(multi_, easy_);
  if (added != CURLM_OK) return Fail(error, kHttpErrorInternal, curl_multi_strerror(added));
  last_traffic_ = SteadyClock::now();
  return true;
}

// A transfer that never started keeps no handles: easy_ is set only while it is in multi_.
void CurlTransfer::ReleaseHandles() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  if (multi_ != nullptr) session_->multis.Return(multi_);
  multi_ = nullptr;
}

// Runs the transfer until `ready()` holds or the transfer ends. False when the transfer failed
// (Outcome() says why); true when `ready()` holds or the transfer ended cleanly.
template <typename Ready>
bool CurlTransfer::Drive(Ready ready) {
  while (true) {
    if (ready()) return true;
    if (const Error* outcome = Outcome()) return outcome->code == kErrorSuccess;
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_, &running);
    if (performed != CURLM_OK) {
      OnEnd({kHttpErrorInternal, curl_multi_strerror(performed)});
      continue;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode result = message->data.result;
      if (result == CURLE_OK) {
        OnEnd({kErrorSuccess, ""});
      } else {
        OnEnd({HttpCodeFromCurl(result),
               error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(result)});
      }
    }
    if (Outcome() != nullptr || ready()) continue;
    if (IdleTooLong()) continue;
    int events = 0;
    curl_multi_poll(multi_, nullptr, 0, 50, &events);
  }
}

bool CurlTransfer::IdleTooLong() {
  const std::optional<bool> going_out = RequestGoingOut();
  if (!going_out) return false;
  const std::uint32_t limit = *going_out ? request_.timeouts.send_ms : request_.timeouts.receive_ms;
  if (limit == 0) return false;
  if (SteadyClock::now() - last_traffic_ < std::chrono::milliseconds(limit)) return false;
  OnEnd({kHttpErrorTimeout, std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                ": no data " + (*going_out ? "sent" : "received") + " for " +
                                std::to_string(limit) + " ms"});
  return true;
}

bool CurlTransfer::FailWithOutcome(Error* error) const {
  const Error& outcome = *Outcome();
  return Fail(error, outcome.code, outcome.text);
}

// Lets a paused direction go on. libcurl hands over the chunk it held back at once, so the
// destination (target_ or the buffer) or the source (source_) must be ready before.
void CurlTransfer::Unpause(int direction) {
  if ((paused_ & direction) == 0 || Outcome() != nullptr) return;
  paused_ &= ~direction;
  last_traffic_ = SteadyClock::now();  // time spent paused is the caller's, not the peer's
  curl_easy_pause(easy_, paused_);
}

// Moves kept body bytes to `buffer`; returns their number.
std::size_t CurlTransfer::TakeBuffered(std::span<std::uint8_t> buffer) {
  const std::size_t count = std::min(buffer.size(), buffer_.size() - buffer_read_);
  std::memcpy(buffer.data(), buffer_.data() + buffer_read_, count);
  buffer_read_ += count;
  if (buffer_read_ == buffer_.size()) {
    buffer_.clear();
    buffer_read_ = 0;
  }
  return count;
}

std::size_t CurlTransfer::OnHeader(char* data, std::size_t size, std::size_t count,
                                   void* self_ptr) {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  self->last_traffic_ = SteadyClock::now();
  ResponseHead& head = self->head_;
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx is followed by the final one).
    head = ResponseHead{};
    head.status = StatusOf(line);
    self->OnStatusLine();
  } else if (line.empty()) {
    // A redirect that is followed is not the response: the next one comes on its heels.
    if (head.status >= 200 && !head.redirected) self->OnResponseHead();
  } else {
    const std::size_t colon = line.find(':');
    if (colon == 14 && strncasecmp(line.data(), "Content-Length", 14) == 0) {
      head.content_length = std::string(TrimWhiteSpace(line.substr(colon + 1)));
    } else if (colon == 8 && strncasecmp(line.data(), "Location", 8) == 0) {
      const std::uint32_t status = head.status;
      head.redirected = !self->streamed_ && (status == 301 || status == 302 || status == 303 ||
                                             status == 307 || status == 308);
    }
  }
  return length;
}

std::size_t CurlTransfer::OnWrite(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  const std::size_t length = size * count;
  if (!self->target_.empty()) {
    // ReadData waits, with nothing kept: its buffer comes first, the rest of the chunk is kept.
    const std::size_t room = self->target_.size() - self->target_filled_;
    if (room == 0) {
      self->paused_ |= CURLPAUSE_RECV;
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t direct = std::min(room, length);
    std::memcpy(self->target_.data() + self->target_filled_, data, direct);
    self->target_filled_ += direct;
    self->buffer_.insert(self->buffer_.end(), reinterpret_cast<const std::uint8_t*>(data) + direct,
                         reinterpret_cast<const std::uint8_t*>(data) + length);
    self->last_traffic_ = SteadyClock::now();
    return length;
  }
  const std::size_t buffered = self->buffer_.size() - self->buffer_read_;
  if (buffered > 0 && buffered + length > kBodyBufferLimit) {
    self->paused_ |= CURLPAUSE_RECV;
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

// Hands libcurl the next bytes of the piece Write offers; pauses the upload when that piece is
// used up. libcurl stops asking once the announced length was taken.
std::size_t CurlTransfer::OnRead(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  const std::size_t left = self->source_.size() - self->source_taken_;
  if (left == 0) {
    self->paused_ |= CURLPAUSE_SEND;
    return CURL_READFUNC_PAUSE;
  }
  const std::size_t copied = std::min(size * count, left);
  std::memcpy(data, self->source_.data() + self->source_taken_, copied);
  self->source_taken_ += copied;
  self->body_taken_ += copied;
  return copied;
}

// Sees every byte that goes over the wire: tracks how far the request is out and when traffic
// last moved.
int CurlTransfer::OnTraffic(CURL*, curl_infotype type, char*, std::size_t size, void* self_ptr) {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  switch (type) {
    case CURLINFO_HEADER_OUT:
      self->OnRequestHeadOut();
      break;
    case CURLINFO_DATA_OUT:
      self->OnBodyOut(size);
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
      break;
    default:
      return 0;
  }
  self->last_traffic_ = SteadyClock::now();
  return 0;
}

}  // namespace platform::internal
