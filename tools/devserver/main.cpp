// devserver: the update server's side of the protocol over HTTPS, with fault injection, for tests
// and demos. Run with --help for the options and the fault syntax.
#include <httplib.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsage = R"(usage: devserver --cert FILE --key FILE --root DIR [options]

Serves one release over HTTPS on 127.0.0.1, on a port the OS picks, and prints
    listening 127.0.0.1:PORT
on stdout once it accepts connections. Stop it with SIGTERM or SIGINT.

Endpoints:
  POST /lgdwn/sts/Main                   the current status token followed by CR LF
  GET  /lgdwn/fdl/Main/TOKEN/PATH        the file DIR/PATH with Content-Length, for any token
                                         handed out so far; PATH must stay inside DIR
Release folder layout (DIR): updHeader.dat, updFiles.dat, data/<program files>

Options:
  --cert FILE              server certificate chain (PEM)
  --key FILE               server private key (PEM)
  --root DIR               release folder
  --token TEXT             status token (default REL0001)
  --token-change-after N   after N status queries the token becomes --next-token
  --next-token TEXT        the changed token (default: the token followed by "X")
  --fault SPEC             inject a fault; repeatable
  --fault-file FILE        one SPEC per line ('#' comments); read again before every request,
                           so a running server can be given new faults
  --help                   this text

Fault SPEC: a selector and actions separated by commas, e.g.
  path=updFiles.dat,status=503
  req=3,truncate=100
  path=data/Relaymain.exe,times=1,delay=15000
Selectors (all given must match; none matches every request):
  path=P      the request path ends with P (e.g. "updHeader.dat", "/lgdwn/sts/Main")
  req=N       the N-th request the server received (1-based, counting every request)
  times=K     only the first K requests the rest of the selector matches
Actions:
  status=CODE answer CODE with a short text body
  truncate=N  announce the full length, send only the first N body bytes, then close
  extra=N     append N bytes "X" to the body; Content-Length counts them
  length=N    announce Content-Length N but send the real body (more or fewer bytes)
  no-length   send no Content-Length (chunked transfer encoding)
  delay=MS    wait MS milliseconds before answering
  reset       reset the connection (TCP RST) instead of answering
  reset=N     send the headers and N body bytes, then reset the connection
The first fault whose selector matches a request applies; later ones are not looked at.
)";

constexpr std::size_t kResetBeforeAnswer = static_cast<std::size_t>(-1);

struct Fault {
  std::string spec;
  std::optional<std::string> path_suffix;
  std::optional<unsigned long> request_number;
  std::optional<unsigned long> times;
  unsigned long used = 0;
  std::optional<int> status;
  std::optional<std::size_t> truncate;
  std::optional<std::size_t> extra;
  std::optional<std::size_t> length;
  bool no_length = false;
  std::optional<unsigned long> delay_ms;
  std::optional<std::size_t> reset_after;  // body bytes before the reset
};

bool ParseNumber(const std::string& text, unsigned long* value) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::stoul(text);
  return true;
}

std::optional<Fault> ParseFault(const std::string& spec, std::string* reason) {
  Fault fault;
  fault.spec = spec;
  std::stringstream parts(spec);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const std::size_t equals = part.find('=');
    const std::string key = part.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
    unsigned long number = 0;
    const bool has_number = ParseNumber(value, &number);
    if (key == "path" && !value.empty()) {
      fault.path_suffix = value;
    } else if (key == "req" && has_number && number > 0) {
      fault.request_number = number;
    } else if (key == "times" && has_number) {
      fault.times = number;
    } else if (key == "status" && has_number && number >= 100 && number <= 999) {
      fault.status = static_cast<int>(number);
    } else if (key == "truncate" && has_number) {
      fault.truncate = number;
    } else if (key == "extra" && has_number) {
      fault.extra = number;
    } else if (key == "length" && has_number) {
      fault.length = number;
    } else if (key == "no-length" && equals == std::string::npos) {
      fault.no_length = true;
    } else if (key == "delay" && has_number) {
      fault.delay_ms = number;
    } else if (key == "reset" && equals == std::string::npos) {
      fault.reset_after = kResetBeforeAnswer;
    } else if (key == "reset" && has_number) {
      fault.reset_after = number;
    } else {
      *reason = "bad fault item \"" + part + "\" in \"" + spec + "\"";
      return std::nullopt;
    }
  }
  return fault;
}

struct Options {
  std::string cert;
  std::string key;
  std::filesystem::path root;
  std::string token = "REL0001";
  std::optional<unsigned long> token_change_after;
  std::optional<std::string> next_token;
  std::vector<Fault> faults;
  std::optional<std::filesystem::path> fault_file;
};

class Server {
 public:
  explicit Server(Options options) : options_(std::move(options)) {
    tokens_.push_back(options_.token);
  }

  void Handle(const httplib::Request& request, httplib::Response& response) {
    const unsigned long number = ++request_count_;
    const std::optional<Fault> fault = FaultFor(number, request.path);
    std::cerr << number << " " << request.method << " " << request.path
              << (fault ? " fault " + fault->spec : "") << std::endl;
    if (fault && fault->delay_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(*fault->delay_ms));
    }
    if (fault && fault->reset_after == kResetBeforeAnswer) {
      ResetConnection(request);
      response.status = 500;
      return;
    }
    if (fault && fault->status) {
      response.status = *fault->status;
      SendBody(request, response, "fault " + std::to_string(*fault->status) + "\n", fault);
      return;
    }
    if (request.method == "POST" && request.path == "/lgdwn/sts/Main") {
      response.status = 200;
      SendBody(request, response, StatusToken() + "\r\n", fault);
      return;
    }
    std::filesystem::path file;
    if (request.method == "GET" && ResolveDownload(request.path, &file)) {
      SendFile(request, response, file, fault);
      return;
    }
    response.status = 404;
    SendBody(request, response, "not found\n", fault);
  }

 private:
  std::string StatusToken() {
    std::lock_guard lock(mutex_);
    ++status_queries_;
    if (options_.token_change_after && status_queries_ > *options_.token_change_after) {
      const std::string next = options_.next_token.value_or(options_.token + "X");
      if (tokens_.back() != next) tokens_.push_back(next);
    }
    return tokens_.back();
  }

  // "/lgdwn/fdl/Main/" + a token handed out + "/" + a path inside the release folder.
  bool ResolveDownload(const std::string& path, std::filesystem::path* file) {
    const std::string prefix = "/lgdwn/fdl/Main/";
    if (!path.starts_with(prefix)) return false;
    const std::size_t slash = path.find('/', prefix.size());
    if (slash == std::string::npos) return false;
    const std::string token = path.substr(prefix.size(), slash - prefix.size());
    {
      std::lock_guard lock(mutex_);
      if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) return false;
    }
    const std::string relative = path.substr(slash + 1);
    if (relative.empty() || relative.find('\\') != std::string::npos ||
        relative.find('\0') != std::string::npos) {
      return false;
    }
    for (const auto& part : std::filesystem::path(relative)) {
      if (part == ".." || part == "." || part.empty()) return false;
    }
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(options_.root, error);
    if (error) return false;
    const std::filesystem::path candidate = std::filesystem::canonical(root / relative, error);
    if (error || !std::filesystem::is_regular_file(candidate, error)) return false;
    const auto [root_end, unused] = std::mismatch(root.begin(), root.end(), candidate.begin());
    if (root_end != root.end()) return false;  // a link led out of the release folder
    *file = candidate;
    return true;
  }

  std::optional<Fault> FaultFor(unsigned long number, const std::string& path) {
    std::lock_guard lock(mutex_);
    ReloadFaultFile();
    for (Fault& fault : options_.faults) {
      if (fault.request_number && *fault.request_number != number) continue;
      if (fault.path_suffix && !path.ends_with(*fault.path_suffix)) continue;
      if (fault.times && fault.used >= *fault.times) continue;
      ++fault.used;
      return fault;
    }
    return std::nullopt;
  }

  void ReloadFaultFile() {
    if (!options_.fault_file) return;
    std::ifstream in(*options_.fault_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text == fault_file_text_) return;  // unchanged: keep the counts of "times"
    fault_file_text_ = text;
    std::erase_if(options_.faults, [](const Fault& f) { return f.spec.starts_with("file:"); });
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty() || line.front() == '#') continue;
      std::string reason;
      std::optional<Fault> fault = ParseFault(line, &reason);
      if (!fault) {
        std::cerr << "fault file: " << reason << std::endl;
        continue;
      }
      fault->spec = "file:" + fault->spec;
      options_.faults.push_back(std::move(*fault));
    }
  }

  void SendBody(const httplib::Request& request, httplib::Response& response, std::string body,
                const std::optional<Fault>& fault) {
    auto shared = std::make_shared<std::string>(std::move(body));
    Send(request, response, shared->size(),
         [shared](std::size_t offset, char* out, std::size_t size) {
           const std::size_t count = std::min(size, shared->size() - offset);
           std::memcpy(out, shared->data() + offset, count);
           return count;
         },
         fault);
  }

  void SendFile(const httplib::Request& request, httplib::Response& response,
                const std::filesystem::path& path, const std::optional<Fault>& fault) {
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    std::error_code error;
    const std::size_t size = std::filesystem::file_size(path, error);
    if (!*file || error) {
      response.status = 500;
      return;
    }
    response.status = 200;
    Send(request, response, size,
         [file](std::size_t offset, char* out, std::size_t count) {
           file->seekg(static_cast<std::streamoff>(offset));
           file->read(out, static_cast<std::streamsize>(count));
           return static_cast<std::size_t>(file->gcount());
         },
         fault);
  }

  // Streams `size` bytes from `read` (offset, buffer, room) -> bytes, shaped by the fault.
  template <typename Reader>
  void Send(const httplib::Request& request, httplib::Response& response, std::size_t size,
            Reader read, const std::optional<Fault>& fault) {
    const std::size_t extra = fault && fault->extra ? *fault->extra : 0;
    const std::size_t body_size = size + extra;
    const std::size_t send_limit =
        fault && fault->truncate ? std::min(*fault->truncate, body_size)
        : fault && fault->reset_after ? std::min(*fault->reset_after, body_size)
                                      : body_size;
    const bool reset = fault && fault->reset_after.has_value();
    const std::size_t announced = fault && fault->length ? *fault->length : body_size;
    const httplib::Request* request_ptr = &request;
    // Writes the body from `offset` up to the send limit; false when it was cut short.
    auto write_body = [=](std::size_t offset, httplib::DataSink& sink) {
      std::vector<char> block(64 * 1024);
      while (offset < send_limit) {
        const std::size_t room = std::min(block.size(), send_limit - offset);
        std::size_t got = 0;
        if (offset < size) {
          got = read(offset, block.data(), std::min(room, size - offset));
          if (got == 0) return false;
        } else {
          got = room;
          std::fill(block.begin(), block.begin() + static_cast<long>(got), 'X');
        }
        if (!sink.write(block.data(), got)) return false;
        offset += got;
      }
      if (send_limit < body_size) {
        if (reset) ResetConnection(*request_ptr);
        return false;
      }
      return true;
    };
    if (fault && fault->no_length) {
      response.set_chunked_content_provider(
          "application/octet-stream", [write_body](std::size_t offset, httplib::DataSink& sink) {
            const bool complete = write_body(offset, sink);
            if (complete) sink.done();
            return complete;
          });
      return;
    }
    // httplib calls the provider until `announced` bytes went out; one call writes everything.
    response.set_content_provider(
        announced, "application/octet-stream",
        [write_body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return offset == 0 && write_body(0, sink);
        });
  }

  // Aborts the request's TCP connection with a reset: SO_LINGER 0, then the socket is closed by
  // putting /dev/null on its descriptor number, so the server's own later close stays harmless.
  static void ResetConnection(const httplib::Request& request) {
    for (int fd = 3; fd < 4096; ++fd) {
      sockaddr_storage local{};
      sockaddr_storage peer{};
      socklen_t local_size = sizeof(local);
      socklen_t peer_size = sizeof(peer);
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
        continue;
      }
      if (PortOf(local) != request.local_port || PortOf(peer) != request.remote_port) continue;
      // Let what was already written leave first: a reset discards unsent data.
      for (int wait = 0; wait < 200; ++wait) {
        int pending = 0;
        if (ioctl(fd, SIOCOUTQ, &pending) != 0 || pending == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      linger option{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
      const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0) {
        dup2(null_fd, fd);
        close(null_fd);
      }
      return;
    }
  }

  static int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
  }

  Options options_;
  std::atomic<unsigned long> request_count_{0};
  std::mutex mutex_;  // guards the fields below and options_.faults
  std::vector<std::string> tokens_;
  unsigned long status_queries_ = 0;
  std::string fault_file_text_;
};

bool ParseArguments(int argc, char** argv, Options* options, std::string* reason) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) {
      *reason = "missing value after " + arg;
      return false;
    }
    const std::string value = argv[++i];
    unsigned long number = 0;
    if (arg == "--cert") {
      options->cert = value;
    } else if (arg == "--key") {
      options->key = value;
    } else if (arg == "--root") {
      options->root = value;
    } else if (arg == "--token" && !value.empty() &&
               value.find_first_of("/\\ \r\n\t") == std::string::npos) {
      options->token = value;
    } else if (arg == "--token-change-after" && ParseNumber(value, &number)) {
      options->token_change_after = number;
    } else if (arg == "--next-token" && !value.empty() &&
               value.find_first_of("/\\ \r\n\t") == std::string::npos) {
      options->next_token = value;
    } else if (arg == "--fault") {
      std::optional<Fault> fault = ParseFault(value, reason);
      if (!fault) return false;
      options->faults.push_back(std::move(*fault));
    } else if (arg == "--fault-file") {
      options->fault_file = value;
    } else {
      *reason = "bad option or value: " + arg + " " + value;
      return false;
    }
  }
  if (options->cert.empty() || options->key.empty() || options->root.empty()) {
    *reason = "--cert, --key and --root are required";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string reason;
  if (!ParseArguments(argc, argv, &options, &reason)) {
    std::cerr << "devserver: " << reason << "\n" << kUsage;
    return 2;
  }
  httplib::SSLServer http(options.cert.c_str(), options.key.c_str());
  if (!http.is_valid()) {
    std::cerr << "devserver: cannot load the certificate or key\n";
    return 1;
  }
  Server server(std::move(options));
  auto handler = [&server](const httplib::Request& request, httplib::Response& response) {
    server.Handle(request, response);
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.set_keep_alive_max_count(100);
  const int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "devserver: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << "listening 127.0.0.1:" << port << std::endl;
  return http.listen_after_bind() ? 0 : 1;
}
