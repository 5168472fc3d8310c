// The reference server (devserver) as a child process of an end-to-end test.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/spawn.h"

namespace e2e {

// Starts devserver (DEVSERVER_BINARY) with `options`, its standard output in `out` and its log in
// `err`, and waits (bounded) until it has written the loopback port it listens on. Returns that
// port, or 0 when it did not start; `*pid` is then -1 or a process for StopDevserver.
inline int StartDevserver(const std::vector<std::string>& options, const std::filesystem::path& out,
                          const std::filesystem::path& err, pid_t* pid) {
  std::vector<std::string> arguments = {DEVSERVER_BINARY};
  arguments.insert(arguments.end(), options.begin(), options.end());
  *pid = Spawn(arguments, out, err);
  if (*pid <= 0) return 0;
  constexpr std::string_view kListening = "listening 127.0.0.1:";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream file(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (const auto at = text.find(kListening);
        at != std::string::npos && text.find('\n', at) != std::string::npos) {
      return std::stoi(text.substr(at + kListening.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Stops a devserver of StartDevserver (SIGTERM) and sets `*pid` to -1; false when it had to be
// killed. Nothing to do for -1.
[[nodiscard]] inline bool StopDevserver(pid_t* pid) {
  if (*pid <= 0) return true;
  kill(*pid, SIGTERM);
  const bool stopped = WaitFor(*pid, std::chrono::seconds(10)).has_value();
  *pid = -1;
  return stopped;
}

}  // namespace e2e
