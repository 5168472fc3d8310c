// One request's exchange over libcurl: where it stands, and the loop that moves it on.
//
// Each request is one easy handle driven by a multi handle of its own while it runs, so the caller
// pulls the transfer forward step by step: Send drives it until the response head is in, ReadData
// drives it until body bytes arrive. A transfer borrows its multi handle from the session's pool
// and gives it back when it is destroyed; the multi handle's connection cache keeps a connection
// whose response was read to its end, so the session's next request to the same host reuses it
// and skips the TCP and TLS handshakes (as the Windows HTTP service does). A connection whose
// response was not read to its end, or that failed, is closed instead.
//
// Body bytes: while ReadData waits, the write callback copies them straight into the caller's
// buffer and keeps only the part of a chunk that does not fit; once that buffer is full, it
// pauses the transfer. Otherwise it keeps at most 64 KiB (or one callback's chunk when nothing is
// kept) and pauses beyond that. Memory stays bounded whatever the body's size.
//
// Request bodies: Send copies the whole body and hands it to libcurl at once. SendWithLength lets
// libcurl pull the body through its read callback: Write offers the caller's piece and drives the
// transfer until the callback has copied all of it; with nothing offered the callback pauses the
// upload. Either way the length is announced (Content-Length), never chunked.
//
// Timeouts: resolve + connect (including the TLS handshake) form libcurl's connect timeout. Once
// the request is being sent, the send timeout (until the request is out) and then the receive
// timeout (afterwards) limit how long no byte may move in either direction.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"

namespace platform::internal {

// The idle multi handles of a session, each with the connections it keeps alive. A multi handle
// serves one request at a time; concurrent requests borrow different ones. Thread-safe.
class MultiPool {
 public:
  MultiPool() = default;
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;
  ~MultiPool();

  // An idle multi handle, or a new one; nullptr when libcurl cannot make one.
  CURLM* Borrow();
  // Takes back a multi handle that has no easy handles left.
  void Return(CURLM* multi);

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex_;
  std::vector<CURLM*> idle_;
};

// What the requests of one session share. Each transfer holds it, so it outlives their handles.
struct SessionState {
  std::string user_agent;
  HttpTimeouts timeouts;
  HttpClientOptions options;
  std::mutex mutex;  // guards timeouts
  MultiPool multis;
};

// The request a transfer sends, as its request object collected it.
struct TransferRequest {
  std::string method;
  std::string url;  // scheme, host, port and path
  bool secure = false;
  std::vector<std::string> header_lines;  // "Name: value", UTF-8
  HttpTimeouts timeouts;
};

// One request's transfer. The request object checks the order of calls against state() and
// body_owed(); each step below REQUIRES the state it names. Not thread-safe.
class CurlTransfer {
 public:
  // Where the transfer stands, each state with the data it needs. The transitions, made only by
  // Start, the On* handlers and TakeResponse:
  //   Opened -> Connecting, or NoResponse when the set-up fails;
  //   Connecting, SendingRequest, AwaitingResponse -> SendingRequest or AwaitingResponse as the
  //     request head goes out (again for a followed redirect), AwaitingResponse once the body is
  //     out, ResponseIn once the final response head is in, NoResponse when the transfer ends;
  //   ResponseIn -> ReadingResponse (ReceiveResponse), or back to waiting when a status line
  //     supersedes the head; ResponseIn and ReadingResponse record the transfer's end in place.
  struct Opened {};        // nothing handed to libcurl yet
  struct Connecting {};    // resolve, connect, TLS handshake: libcurl's connect timeout applies
  struct SendingRequest {  // the request head is out, its body is going out: the send timeout
    std::uint64_t body_sent = 0;
  };
  struct AwaitingResponse {};  // the whole request is out, no final response head yet
  // Once the final response head is in (a followed redirect's is not).
  struct Responded {
    std::optional<std::uint64_t> body_sent;  // set while the request body is still going out
    std::optional<Error> end;  // how the transfer ended (code 0: cleanly), once it did
  };
  struct ResponseIn : Responded {};       // ReceiveResponse has not taken the head yet
  struct ReadingResponse : Responded {};  // it has: status, headers and body reads
  // Ended before a final response head came in.
  struct NoResponse {
    Error outcome;             // code 0: the server closed the connection cleanly
    bool request_out = false;  // the whole request had gone out
  };
  using State = std::variant<Opened, Connecting, SendingRequest, AwaitingResponse, ResponseIn,
                             ReadingResponse, NoResponse>;

  explicit CurlTransfer(std::shared_ptr<SessionState> session);
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  // Removing an unfinished transfer closes its connection; a finished one stays in the multi
  // handle's cache for the session's next request.
  ~CurlTransfer();

  const State& state() const { return state_; }
  // The bytes of the body SendWithLength announced that Write has not handed over yet.
  std::uint64_t body_owed() const;

  // REQUIRES: Opened. Sends `request` with `body` as its whole body and drives the transfer until
  // the response head is in. Fails when the transfer cannot start or fails before the whole
  // request is out; a later failure is left for ReceiveResponse.
  [[nodiscard]] bool Send(TransferRequest request, std::span<const std::uint8_t> body,
                          Error* error);
  // REQUIRES: Opened, total_length > 0. Sends `request` announcing a body of `total_length` bytes
  // that Write hands over; drives the transfer until libcurl asks for the first of them (or the
  // response head is in). A redirect is not followed: it is the response.
  [[nodiscard]] bool SendWithLength(TransferRequest request, std::uint64_t total_length,
                                    Error* error);
  // REQUIRES: 0 < data.size() <= body_owed(). Drives the transfer until libcurl has taken all of
  // `data`; `*written` is what it took. A failure once the last byte was taken is left for
  // ReceiveResponse.
  [[nodiscard]] bool Write(std::span<const std::uint8_t> data, std::size_t* written, Error* error);
  // REQUIRES: started, body_owed() == 0, not ReadingResponse. Drives the transfer until the
  // response head is in; then ReadingResponse.
  [[nodiscard]] bool ReceiveResponse(Error* error);

  // REQUIRES: ReadingResponse for the rest.
  std::uint32_t status() const { return head_.status; }
  const std::optional<std::string>& content_length() const { return head_.content_length; }
  // Waits until body bytes are kept or the body ended; `*available` is the number kept.
  [[nodiscard]] bool QueryDataAvailable(std::size_t* available, Error* error);
  // REQUIRES: buffer not empty. Waits for body bytes; `*read` 0 means the body ended. A failure
  // is reported once the bytes that came before it are handed out.
  [[nodiscard]] bool ReadData(std::span<std::uint8_t> buffer, std::size_t* read, Error* error);

 private:
  using SteadyClock = std::chrono::steady_clock;

  // The head of the response being received, as its header lines arrive.
  struct ResponseHead {
    std::uint32_t status = 0;
    std::optional<std::string> content_length;
    bool redirected = false;  // names a Location that libcurl follows
  };

  // Transitions.
  [[nodiscard]] bool Start(TransferRequest request, Error* error);
  void OnRequestHeadOut();
  void OnBodyOut(std::size_t size);
  void OnStatusLine();
  void OnResponseHead();
  void OnEnd(Error outcome);
  void TakeResponse();

  // What the state says.
  bool Requesting() const;  // Connecting, SendingRequest or AwaitingResponse
  Responded* responded();
  const Responded* responded() const;
  const Error* Outcome() const;  // nullptr while the transfer runs
  std::optional<bool> RequestGoingOut() const;

  [[nodiscard]] bool SetUp(Error* error);
  void ReleaseHandles();
  template <typename Ready>
  bool Drive(Ready ready);
  bool IdleTooLong();
  bool FailWithOutcome(Error* error) const;
  void Unpause(int direction);
  std::size_t TakeBuffered(std::span<std::uint8_t> buffer);

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self_ptr);
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self_ptr);
  static std::size_t OnRead(char* data, std::size_t size, std::size_t count, void* self_ptr);
  static int OnTraffic(CURL*, curl_infotype type, char*, std::size_t size, void* self_ptr);

  const std::shared_ptr<SessionState> session_;  // outlives the borrowed multi handle
  State state_;
  TransferRequest request_;
  CURL* easy_ = nullptr;  // once started, in multi_
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  int paused_ = 0;  // the directions libcurl holds paused: CURLPAUSE_RECV, CURLPAUSE_SEND
  SteadyClock::time_point last_traffic_;

  std::vector<std::uint8_t> body_;        // the whole body given to Send
  std::uint64_t body_length_ = 0;         // the announced length
  bool streamed_ = false;                 // the body comes through Write
  std::uint64_t body_taken_ = 0;          // streamed body bytes libcurl has taken
  std::span<const std::uint8_t> source_;  // while Write waits: the caller's piece
  std::size_t source_taken_ = 0;

  ResponseHead head_;
  std::vector<std::uint8_t> buffer_;  // kept body bytes, from buffer_read_ on
  std::size_t buffer_read_ = 0;
  std::span<std::uint8_t> target_;  // while ReadData waits: the caller's buffer
  std::size_t target_filled_ = 0;
};

}  // namespace platform::internal
