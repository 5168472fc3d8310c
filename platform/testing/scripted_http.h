// A scripted HttpClient: each request takes the next scripted response (or fails at a chosen
// call) and is recorded, so tests can check what was sent.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/text.h"

namespace platform::testing {

// Plays the server side of HTTP exchanges from a script and records what the client did. A session
// yields connections and a connection yields requests; opening a request takes the front response
// from the queue and appends a record, which later calls on that request fill in. The objects
// share the client's public fields by reference, so it must outlive them. The enum names the step
// that fails: the steps up to connecting are read from the client's own setting, the later ones
// from the response, and a value put in the wrong place has no effect.
enum class HttpFailAt {
  kNothing,
  kOpenSession,
  kSessionTimeouts,
  kConnect,
  kOpenRequest,
  kAddHeaders,
  kSend,
  kWrite,  // the WriteData call that would take the body past `fail_write_after` bytes
  kReceive,
  kStatusCode,
  kContentLength,
  kRead,  // after `fail_read_after` body bytes
};

struct ScriptedResponse {
  std::uint32_t status = 200;
  std::string body;
  // Independent of the body's real size, so a test can announce a wrong length or text that isn't
  // a number.
  std::optional<std::string> content_length;  // the header's text; nullopt: no header
  HttpFailAt fail = HttpFailAt::kNothing;
  std::uint32_t fail_code = platform::kHttpErrorConnectionError;
  // Read only when `fail` is kRead. Zero fails the first read; a value larger than the body is
  // never reached, so the body then ends normally.
  std::size_t fail_read_after = 0;
  std::size_t fail_write_after = 0;
  bool short_writes = false;  // every WriteData takes one byte less than given (at least one)

  static ScriptedResponse Ok(std::string body) {
    ScriptedResponse response;
    // The size must be taken before the body is moved from on the next line.
    response.content_length = std::to_string(body.size());
    response.body = std::move(body);
    return response;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string headers;
  std::string body;
  bool secure = false;
  // Stays false when the send fails, though the body may already be recorded.
  bool sent = false;
  std::optional<std::uint32_t> announced_length;  // what SendWithLength announced
  std::vector<std::size_t> write_sizes;           // the size of each WriteData piece, in order
  bool received_before_body_complete = false;     // ReceiveResponse came too early
  std::size_t largest_read = 0;  // the largest buffer a ReadData call offered
  std::size_t body_bytes_read = 0;
  std::size_t data_queries = 0;       // QueryDataAvailable calls
  bool session_timeouts_set = false;  // the session's timeouts were set before this was opened
};

class ScriptedHttp : public platform::HttpClient {
 public:
  // A response scripted to fail at kOpenRequest is used up without adding a record, so after one
  // the positions in `responses` and `requests` no longer match.
  std::deque<ScriptedResponse> responses;  // one per request, in order
  std::vector<RecordedRequest> requests;
  HttpFailAt fail_session = HttpFailAt::kNothing;  // kOpenSession, kSessionTimeouts or kConnect
  std::optional<std::uint32_t> fail_session_code;  // the code that step fails with, if not its own
  std::u16string user_agent;
  std::u16string host;
  std::uint16_t port = 0;
  std::optional<platform::HttpTimeouts> session_timeouts;
  std::vector<platform::HttpTimeouts> request_timeouts;
  // Back at zero once the client code has let go of everything it opened, which lets a test check
  // for leaks.
  int live_handles = 0;  // sessions, connections and requests not yet destroyed

  std::unique_ptr<platform::HttpSession> OpenSession(std::u16string_view agent,
                                                     platform::Error* error) override {
    if (fail_session == HttpFailAt::kOpenSession) {
      platform::Fail(error, fail_session_code.value_or(platform::kHttpErrorInternal),
                     "open failed");
      return nullptr;
    }
    user_agent = agent;
    return std::make_unique<Session>(*this);
  }

 private:
  // Text that can't be converted is recorded as a visible marker instead of stopping the test.
  static std::string Narrow(std::u16string_view text) {
    return platform::Utf16ToUtf8(text).value_or("<invalid>");
  }

  // Counted in live_handles while it exists.
  struct Handle {
    explicit Handle(ScriptedHttp& owner) : counted(owner) { ++counted.live_handles; }
    ~Handle() { --counted.live_handles; }
    // A copy would lower the count on destruction without having raised it.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ScriptedHttp& counted;
  };

  class Request : public platform::HttpRequest, Handle {
   public:
    Request(ScriptedHttp& owner, std::size_t index, ScriptedResponse response)
        : Handle(owner), owner_(owner), index_(index), response_(std::move(response)) {}

    bool SetTimeouts(const platform::HttpTimeouts& timeouts, platform::Error*) override {
      owner_.request_timeouts.push_back(timeouts);
      return true;
    }
    bool AddHeaders(std::u16string_view headers, platform::Error* error) override {
      if (Fails(HttpFailAt::kAddHeaders, error)) return false;
      record().headers += Narrow(headers);
      return true;
    }
    bool Send(std::span<const std::uint8_t> body, platform::Error* error) override {
      // Recorded before the failure check, so a test can see what a failed send tried to pass. No
      // length is announced on this path, so a later WriteData is refused and ReceiveResponse
      // skips its completeness check.
      record().body.assign(body.begin(), body.end());
      if (Fails(HttpFailAt::kSend, error)) return false;
      record().sent = true;
      return true;
    }
    bool SendWithLength(std::uint32_t total_length, platform::Error* error) override {
      // WriteData measures progress by the recorded body's size, so it must start empty.
      record().body.clear();
      record().announced_length = total_length;
      if (Fails(HttpFailAt::kSend, error)) return false;
      record().sent = true;
      return true;
    }
    // Enforces the announced length as the real clients do.
    bool WriteData(std::span<const std::uint8_t> data, std::size_t* written,
                   platform::Error* error) override {
      *written = 0;
      // Noted before any check, so refused and shortened pieces appear with the size the caller
      // offered.
      record().write_sizes.push_back(data.size());
      const std::size_t so_far = record().body.size();
      // With 10 bytes announced and 8 stored, a piece of 2 fits but one of 3 is refused whole.
      if (!record().announced_length || so_far + data.size() > *record().announced_length) {
        return platform::Fail(error, platform::kErrorInvalidParameter, "beyond the length");
      }
      // The failing piece isn't stored in part: with a limit of 5, two pieces of 3 leave 3 bytes
      // in the body, and the second call fails.
      if (response_.fail == HttpFailAt::kWrite &&
          so_far + data.size() > response_.fail_write_after) {
        return !Fails(HttpFailAt::kWrite, error);
      }
      // A piece of 4 is taken as 3, and the caller must offer the last byte again. A single byte
      // is taken whole, or a caller that retries would never finish.
      if (response_.short_writes && data.size() > 1) data = data.first(data.size() - 1);
      record().body.append(data.begin(), data.end());
      *written = data.size();
      return true;
    }
    bool ReceiveResponse(platform::Error* error) override {
      if (record().announced_length && record().body.size() < *record().announced_length) {
        record().received_before_body_complete = true;
        return platform::Fail(error, platform::kHttpErrorIncorrectHandleState, "body incomplete");
      }
      return !Fails(HttpFailAt::kReceive, error);
    }
    bool QueryStatusCode(std::uint32_t* status, platform::Error* error) override {
      if (Fails(HttpFailAt::kStatusCode, error)) return false;
      *status = response_.status;
      return true;
    }
    bool QueryContentLength(std::string* value, bool* present, platform::Error* error) override {
      if (Fails(HttpFailAt::kContentLength, error)) return false;
      *present = response_.content_length.has_value();
      *value = response_.content_length.value_or("");
      return true;
    }
    bool QueryDataAvailable(std::size_t* available, platform::Error* error) override {
      ++record().data_queries;
      if (ReadFails(error)) return false;
      std::size_t end = response_.body.size();
      // Stops at the failure point, so the bytes before it are still delivered. With a 25000-byte
      // body failing after 12000, the calls offer 10000, then 2000, and then fail.
      if (response_.fail == HttpFailAt::kRead) end = std::min(end, response_.fail_read_after);
      *available = std::min<std::size_t>(kPiece, end - position_);
      return true;
    }
    bool ReadData(std::span<std::uint8_t> buffer, std::size_t* read,
                  platform::Error* error) override {
      record().largest_read = std::max(record().largest_read, buffer.size());
      if (ReadFails(error)) return false;
      // Hands out the body in uneven pieces, as a network does.
      std::size_t end = response_.body.size();
      // The same limit as in QueryDataAvailable, so a large enough buffer receives just what that
      // call reported. Without a failure, a 25000-byte body read into a 16384-byte buffer comes as
      // 10000, 10000, 5000 and then 0.
      if (response_.fail == HttpFailAt::kRead) end = std::min(end, response_.fail_read_after);
      *read = std::min({buffer.size(), kPiece, end - position_});
      std::copy_n(response_.body.data() + position_, *read, buffer.data());
      position_ += *read;
      record().body_bytes_read = position_;
      return true;
    }

   private:
    static constexpr std::size_t kPiece = 10000;
    // Looked up by index each time, because opening another request can reallocate the vector and
    // would leave a stored reference dangling.
    RecordedRequest& record() { return owner_.requests[index_]; }
    // True means the step fails, the reverse of Fail's own result, and the error is then already
    // filled in.
    bool Fails(HttpFailAt at, platform::Error* error) {
      if (response_.fail != at) return false;
      return !platform::Fail(error, response_.fail_code, "scripted failure");
    }
    bool ReadFails(platform::Error* error) {
      return response_.fail == HttpFailAt::kRead && position_ >= response_.fail_read_after &&
             Fails(HttpFailAt::kRead, error);
    }

    ScriptedHttp& owner_;
    std::size_t index_;
    ScriptedResponse response_;
    std::size_t position_ = 0;
  };

  class Connection : public platform::HttpConnection, Handle {
   public:
    explicit Connection(ScriptedHttp& owner) : Handle(owner), owner_(owner) {}
    std::unique_ptr<platform::HttpRequest> OpenRequest(
        std::u16string_view method, std::u16string_view path,
        const std::vector<std::u16string>& accept_types, bool secure,
        platform::Error* error) override {
      ScriptedResponse response;
      if (!owner_.responses.empty()) {
        response = std::move(owner_.responses.front());
        owner_.responses.pop_front();
      } else {
        // The rest keeps its defaults, so the client sees an empty body and no length header
        // rather than a failed call.
        response.status = 599;  // an unscripted request
      }
      if (response.fail == HttpFailAt::kOpenRequest) {
        platform::Fail(error, response.fail_code, "open request failed");
        return nullptr;
      }
      RecordedRequest record;
      record.method = Narrow(method);
      record.path = Narrow(path);
      record.secure = secure;
      // A snapshot taken at opening: timeouts set on the session later don't change it.
      record.session_timeouts_set = owner_.session_timeouts.has_value();
      for (const auto& type : accept_types) record.headers += "Accept: " + Narrow(type) + "\r\n";
      // The record must be appended first, as the request is given the index of the last element.
      owner_.requests.push_back(record);
      return std::make_unique<Request>(owner_, owner_.requests.size() - 1, std::move(response));
    }

   private:
    ScriptedHttp& owner_;
  };

  class Session : public platform::HttpSession, Handle {
   public:
    explicit Session(ScriptedHttp& owner) : Handle(owner), owner_(owner) {}
    bool SetTimeouts(const platform::HttpTimeouts& timeouts, platform::Error* error) override {
      if (owner_.fail_session == HttpFailAt::kSessionTimeouts) {
        return platform::Fail(error,
                              owner_.fail_session_code.value_or(platform::kErrorInvalidParameter),
                              "timeouts refused");
      }
      owner_.session_timeouts = timeouts;
      return true;
    }
    std::unique_ptr<platform::HttpConnection> Connect(std::u16string_view target_host,
                                                      std::uint16_t target_port,
                                                      platform::Error* error) override {
      if (owner_.fail_session == HttpFailAt::kConnect) {
        platform::Fail(error, owner_.fail_session_code.value_or(platform::kHttpErrorInvalidUrl),
                       "connect failed");
        return nullptr;
      }
      owner_.host = target_host;
      owner_.port = target_port;
      return std::make_unique<Connection>(owner_);
    }

   private:
    ScriptedHttp& owner_;
  };
};

}  // namespace platform::testing
