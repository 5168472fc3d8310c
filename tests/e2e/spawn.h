// Starting a program as a child process of an end-to-end test, waiting for it, and the test's
// temporary folders.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// How a child differs from this process; the defaults change nothing.
struct SpawnOptions {
  std::filesystem::path directory;       // the child's current folder; empty: this process's
  std::vector<std::string> environment;  // "NAME=value" entries added to (or replacing) ours
  // The largest file the child may write (RLIMIT_FSIZE), as a full disk would stop it: a write
  // past it fails with EFBIG instead of raising SIGXFSZ. 0: no limit.
  std::uint64_t file_size_limit = 0;

  static SpawnOptions WithFileSizeLimit(std::uint64_t bytes) {
    SpawnOptions options;
    options.file_size_limit = bytes;
    return options;
  }
};

// Starts a program with its output in files; the child has no other descriptors. -1 on failure.
inline pid_t Spawn(const std::vector<std::string>& arguments, const std::filesystem::path& out,
                   const std::filesystem::path& err, const SpawnOptions& options = {}) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = options.environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name(*entry, std::string_view(*entry).find('='));
    const bool replaced = std::any_of(variables.begin(), variables.end(), [&](const auto& given) {
      return given.starts_with(std::string(name) + "=");
    });
    if (!replaced) variables.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // The child reports a failure before exec through this pipe; exec closes it. So the caller
  // sees -1 for a program that could not start, and the output files are made when Spawn returns.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  // Only async-signal-safe calls between fork and exec: this process may have threads.
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    const auto fail = [&report]() {
      const int code = errno;
      (void)!::write(report[1], &code, sizeof(code));
      ::_exit(127);
    };
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
        ::dup2(err_fd, 2) < 0) {
      fail();
    }
    for (const int fd : {in_fd, out_fd, err_fd}) {
      if (fd > 2) ::close(fd);
    }
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) fail();
    if (options.file_size_limit != 0) {
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail();
    }
    ::execve(argv[0], argv.data(), envp.data());
    fail();
  }
  ::close(report[1]);
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &code, sizeof(code));
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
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

// A new, empty folder "<prefix>-XXXXXX" in `parent`; empty when none was made.
inline std::filesystem::path MakeTempFolder(const std::filesystem::path& parent,
                                            std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern)
                                              : std::filesystem::path();
}

}  // namespace e2e
