// devserver: the server's side of both programs' protocols (update downloads and log uploads)
// over HTTPS, with fault injection, for tests and demos. Run with --help for the options, the
// upload record and the fault syntax. This file checks the command line's files, binds the port
// and serves until a stop signal; options.h, router.h, upload_store.h, fault_plan.h,
// body_sender.h and connection.h hold the rest.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "tools/devserver/options.h"
#include "tools/devserver/router.h"

namespace {

namespace fs = std::filesystem;

// Empty when `path` can be read as a file, else why not, as the system says it.
std::string WhyUnreadable(const std::string& path) {
  // Opening the file, instead of looking at its mode bits, gives the system's own verdict and its
  // reason in errno.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  // A directory can be opened for reading as well, so it has to be recognised separately and gets
  // the text of EISDIR.
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return directory ? std::strerror(EISDIR) : "";
}

// Empty when `root` is empty (no release) or a published release folder, else why not.
std::string WhyNotARelease(const fs::path& root) {
  if (root.empty()) return "";
  struct stat st {};
  // stat follows links, so a link to a release folder is accepted, and so are links to the two
  // lists.
  if (::stat(root.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  for (const char* list : {"updHeader.dat", "updFiles.dat"}) {
    if (::stat((root / list).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::string("not a published release: no file ") + list +
             " (publish one with mkupdate RELEASE_DIR OUT_DIR)";
    }
  }
  return "";
}

// How long the requests in progress may take to end once a stop signal arrived.
constexpr std::chrono::milliseconds kStopGrace{5000};

// True once `fd` is readable, false when `wait` passed first.
bool ReadableWithin(int fd, std::chrono::milliseconds wait) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Serves on the bound `http` until SIGTERM or SIGINT arrives on `signal_fd`, then stops: no new
// connection is taken, the requests in progress get kStopGrace to end, and what still runs after
// that is cut off with Router::Abandon, so the upload folder holds only complete files when the
// process exits. Returns the exit code; after an Abandon the process ends here, with 0.
int ServeUntilSignalled(httplib::SSLServer& http, devserver::Router& router, int signal_fd) {
  int listen_ended[2];
  if (::pipe2(listen_ended, O_CLOEXEC) != 0) {
    std::cerr << "devserver: pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::thread listener([&http, &listen_ended] {
    (void)http.listen_after_bind();
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(listen_ended[1], &byte, 1);
  });
  pollfd events[2] = {{signal_fd, POLLIN, 0}, {listen_ended[0], POLLIN, 0}};
  while (::poll(events, 2, -1) < 0 && errno == EINTR) {
  }
  if ((events[0].revents & POLLIN) == 0) {
    listener.join();
    std::cerr << "devserver: the server stopped accepting connections\n";
    return 1;
  }
  signalfd_siginfo received{};
  [[maybe_unused]] const ssize_t got = ::read(signal_fd, &received, sizeof(received));
  std::cerr << "stopping on " << (received.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") << std::endl;
  // stop() acts only on a server whose accept loop runs; the listener may not have reached it.
  while (!http.is_running() && !ReadableWithin(listen_ended[0], std::chrono::milliseconds(1))) {
  }
  http.stop();
  if (ReadableWithin(listen_ended[0], kStopGrace)) {
    listener.join();
    return 0;
  }
  const std::size_t dropped = router.Abandon();
  if (dropped > 0) {
    std::cerr << "dropped " << dropped << (dropped == 1 ? " upload" : " uploads")
              << " still arriving\n";
  }
  std::cout.flush();
  std::cerr.flush();
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT reach the main thread alone, through a signalfd: they are blocked before
  // any thread starts, and every thread started later inherits the mask. Nothing runs in a
  // signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  devserver::Options options;
  std::string reason;
  bool with_usage = true;
  if (!devserver::ParseArguments(argc, argv, &options, &reason, &with_usage)) {
    std::cerr << "devserver: " << reason << "\n";
    if (with_usage) std::cerr << devserver::kUsage;
    return 2;
  }
  for (const std::string& file : {options.cert, options.key}) {
    if (const std::string why = WhyUnreadable(file); !why.empty()) {
      std::cerr << "devserver: " << file << ": " << why << "\n";
      return 1;
    }
  }
  if (const std::string why = WhyNotARelease(options.root); !why.empty()) {
    std::cerr << "devserver: " << options.root.native() << ": " << why << "\n";
    return 1;
  }
  httplib::SSLServer http(options.cert.c_str(), options.key.c_str());
  if (!http.is_valid()) {
    std::cerr << "devserver: " << options.cert << ", " << options.key
              << ": not a PEM certificate chain and its private key\n";
    return 1;
  }
  std::error_code error;
  fs::create_directories(options.upload_dir, error);
  if (error || !fs::is_directory(options.upload_dir)) {
    std::cerr << "devserver: " << options.upload_dir.native() << ": "
              << (error ? error.message() : std::strerror(ENOTDIR)) << "\n";
    return 1;
  }
  // A client that goes away must not end the server when it writes to the connection.
  ::signal(SIGPIPE, SIG_IGN);
  const int wanted_port = options.port;
  devserver::Router router(options);
  auto handler = [&router](const httplib::Request& request, httplib::Response& response) {
    router.Handle(request, response);
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", [&router](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& body) {
    router.Handle(request, response, &body);
  });
  http.set_keep_alive_max_count(100);
  // No SO_REUSEPORT (the library's default): a second server on the port would silently share
  // its connections. SO_REUSEADDR lets a restarted server take its port back at once.
  http.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::cerr << "devserver: signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }
  errno = 0;
  const int port = wanted_port == 0 ? http.bind_to_any_port("127.0.0.1")
                   : http.bind_to_port("127.0.0.1", wanted_port) ? wanted_port
                                                                 : -1;
  if (port <= 0) {
    const int bind_error = errno;
    std::cerr << "devserver: cannot listen on 127.0.0.1";
    if (wanted_port != 0) std::cerr << ":" << wanted_port;
    if (bind_error != 0) std::cerr << ": " << std::strerror(bind_error);
    std::cerr << "\n";
    return 1;
  }
  std::cout << "listening 127.0.0.1:" << port << std::endl;
  return ServeUntilSignalled(http, router, signal_fd);
}
