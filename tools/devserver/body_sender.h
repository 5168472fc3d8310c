// Answers' bodies as a fault shapes them: truncated, extended, with another or no Content-Length,
// paced, reset or stalled part-way.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tools/devserver/fault_plan.h"

namespace devserver {

// Holds a body's bytes back to a fault's rate: Wait(n) returns once n bytes are due since the
// pacer was made. Without a rate it never waits.
class Pacer {
 public:
  explicit Pacer(const std::optional<Fault>& fault)
      : rate_(fault && fault->rate ? *fault->rate : 0), start_(std::chrono::steady_clock::now()) {}

  void Wait(std::uint64_t bytes) const {
    if (rate_ == 0) return;
    std::this_thread::sleep_until(start_ + std::chrono::microseconds(bytes * 1'000'000 / rate_));
  }

  // The block size that keeps a paced body moving in steps of about 20 ms.
  std::size_t Block(std::size_t largest) const {
    return rate_ == 0 ? largest : std::clamp<std::size_t>(rate_ / 50, 1, largest);
  }

 private:
  std::uint64_t rate_;
  std::chrono::steady_clock::time_point start_;
};

// Sends `body`, shaped by the fault; with `end_connection` the connection ends once the whole body
// went out (EndConnection).
void SendBody(const httplib::Request& request, httplib::Response& response, std::string body,
              const std::optional<Fault>& fault, bool end_connection = false);

// Sends the file at `path` with status 200 (500 when it cannot be read), shaped by the fault.
void SendFile(const httplib::Request& request, httplib::Response& response,
              const std::filesystem::path& path, const std::optional<Fault>& fault);

// Answers `status` with `text`. `end_connection` when the request's body was not read: the
// answer then says "Connection: close" and the connection ends after it (EndConnection).
void Answer(const httplib::Request& request, httplib::Response& response, int status,
            std::string text, const std::optional<Fault>& fault, bool end_connection);

}  // namespace devserver
