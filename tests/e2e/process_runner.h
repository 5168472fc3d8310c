// End-to-end test support: starting the real programs and the reference server as child processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// Starts a program with its output in files; the child has no other descriptors. -1 on failure.
inline pid_t Spawn(const std::vector<std::string>& arguments, const std::filesystem::path& out,
                   const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status (0-255; 128 + n for signal n), or nullopt when the process had to be killed
// after `limit`.
inline std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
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

// A throwaway CA, server certificate and key (scripts/make-test-ca.sh) in a new folder named after
// `prefix` and this process; empty when the script failed. The caller removes the folder.
inline std::filesystem::path MakeTestCa(const std::string& prefix) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / (prefix + "-ca-" + std::to_string(getpid()));
  const std::string command =
      std::string("bash '") + MAKE_TEST_CA_SCRIPT + "' '" + folder.string() + "' > /dev/null";
  return std::system(command.c_str()) == 0 ? folder : std::filesystem::path();
}

// A test suite whose tests share one throwaway CA (MakeTestCa): made before the suite's first test
// and removed after its last. `*ca_dir_` is the CA's folder.
class TestWithThrowawayCa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_dir_ = new std::filesystem::path(MakeTestCa("e2e"));
    ASSERT_FALSE(ca_dir_->empty());
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(*ca_dir_, ignored);
    delete ca_dir_;
    ca_dir_ = nullptr;
  }

  static inline std::filesystem::path* ca_dir_ = nullptr;
};

}  // namespace e2e
