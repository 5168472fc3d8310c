// End-to-end test support: starting the real programs and the reference server as child processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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

// A loopback port whose connections the system completes and nobody ever answers: a server that
// accepts and then hangs before its first byte. port() is 0 when it could not listen.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A mount over a test's folder, undone when the object ends. mounted() is false where the system
// refuses (no privilege).
class TestMount {
 public:
  // `folder` itself, read-only for everyone, root included.
  static std::unique_ptr<TestMount> ReadOnly(const std::filesystem::path& folder) {
    auto mount = std::unique_ptr<TestMount>(new TestMount(folder));
    mount->mounted_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mount->mounted_ && ::mount(nullptr, folder.c_str(), nullptr,
                                   MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      mount->Undo();
    }
    return mount;
  }

  // An empty disk of `bytes` (in whole pages of 4096 bytes) on `folder`: a write past it fails
  // with ENOSPC.
  static std::unique_ptr<TestMount> SmallDisk(const std::filesystem::path& folder,
                                              std::uint64_t bytes) {
    auto mount = std::unique_ptr<TestMount>(new TestMount(folder));
    const std::string options = "size=" + std::to_string(bytes);
    mount->mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    return mount;
  }

  ~TestMount() { Undo(); }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  bool mounted() const { return mounted_; }

 private:
  explicit TestMount(std::filesystem::path folder) : folder_(std::move(folder)) {}

  void Undo() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  std::filesystem::path folder_;
  bool mounted_ = false;
};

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

// A new, empty folder "<prefix>-XXXXXX" in `parent`; empty when none was made.
inline std::filesystem::path MakeTempFolder(const std::filesystem::path& parent,
                                            std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern)
                                              : std::filesystem::path();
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
