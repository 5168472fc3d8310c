// devserver: the server's side of both programs' protocols (update downloads and log uploads)
// over HTTPS, with fault injection, for tests and demos. Run with --help for the options, the
// upload record and the fault syntax.
#include <fcntl.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logferry/package/package.h"
#include "platform/clock.h"
#include "platform/compression.h"
#include "platform/file_system.h"
#include "platform/sha256.h"
#include "tools/common/tool_command_line.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = R"(usage: devserver --cert FILE --key FILE --root DIR [options]
       devserver --cert FILE --key FILE --upload-dir DIR [options]   (uploads only)
       devserver --help | --version

Serves one release and takes log uploads over HTTPS on 127.0.0.1, on the --port given or else
on one the OS picks, and prints
    listening 127.0.0.1:PORT
on stdout once it accepts connections, then one line per request on stderr. SIGTERM or SIGINT
stops it: it takes no new connection, gives the requests in progress 5 seconds to end, then
drops an upload still arriving (its temporary file is removed and nothing is recorded), and
exits with status 0. The upload folder then holds only complete, verified packages and their
complete records.

Endpoints:
  POST /lgdwn/sts/Main                   the current status token followed by CR LF
  GET  /lgdwn/fdl/Main/TOKEN/PATH        the file DIR/PATH with Content-Length, for any token
                                         handed out so far; PATH must stay inside DIR
  PUT  /lgLogUpload/v1/GUID              stores a log package (below); GUID is 8-4-4-4-12
                                         lower-case hexadecimal digits
  HEAD /lgLogUpload/health               200
Release folder layout (DIR): updHeader.dat, updFiles.dat, data/<program files>, as mkupdate
publishes it; a folder without both lists is refused. Without --root there is no release: the
release endpoints answer 404.

Uploads. A PUT is checked in this order; the first failure answers with a one-line text body:
  404  the path is not /lgLogUpload/v1/ + a GUID as above
  411  no Content-Length, or a Transfer-Encoding
  400  "bad header Content-Length": not a plain decimal number, or given twice
  413  Content-Length above 67108864 (refused before any of the body is read)
  400  "bad header NAME" for the first of these, in this order, that is missing, given twice
       or not of its form: Content-Type "application/octet-stream", X-Legacy-Created a time
       stamp YYYYMMDDhhmmss, X-Legacy-ID empty or 1 to 32 of 0-9 A-Z a-z _ -
       (the HTTP library drops header lines with an empty value, so an absent X-Legacy-ID
       cannot be told from an empty one and is taken as empty)
  422  the received bytes are not a package that verifies ("package does not verify: CHECK")
An answer given before the body was read closes the connection. The body goes to a temporary
file in the upload folder ("GUID.tvlog.REQUEST.part"), is verified there and is then renamed to
"GUID.tvlog" in one step, so a stored package is always complete and verified. A repeated PUT of
a GUID is accepted and replaces the stored copy (the last verified upload wins): 201 for a new
GUID, 200 for a replaced one. Each stored upload appends one line to "uploads.jsonl" in the
upload folder, in this key order (header values as received):
  {"request":N,"guid":"GUID","size":BYTES,"sha256":"HEX","entries":N,"replaced":false,
   "headers":{"Content-Type":"...","X-Legacy-Created":"...","X-Legacy-ID":"..."}}
(one line, no spaces), and prints "upload GUID BYTES stored|replaced" on stdout.

Options:
  --cert FILE              server certificate chain (PEM)
  --key FILE               server private key (PEM)
  --port N                 listen on port N (decimal, 1-65535) instead of one the OS picks;
                           a port that another program listens on is refused
  --root DIR               release folder (published with mkupdate)
  --upload-dir DIR         upload folder, created when missing (default: the release folder's
                           path with ".uploads" appended, beside it, so that uploads are never
                           served as release files; keep an explicit one outside DIR too)
  --token TEXT             status token (default REL0001)
  --token-change-after N   after N status queries the token becomes --next-token
  --next-token TEXT        the changed token (default: the token followed by "X")
  --fault SPEC             inject a fault; repeatable
  --fault-file FILE        one SPEC per line ('#' comments); read again before every request,
                           so a running server can be given new faults
  -h, --help               print this text and exit
  --version                print the version and exit

Exit status:
  0  stopped by SIGTERM or SIGINT, or the help or the version printed
  1  a file or folder cannot be used, the server cannot listen on 127.0.0.1 (the --port given
     is in use or not allowed) or stopped listening, or a system call it needs failed; a line
     on stderr says which
  2  the command line was not understood

Fault SPEC: a selector and actions separated by commas, e.g.
  path=updFiles.dat,status=503
  req=3,truncate=100
  path=data/Relaymain.exe,times=1,delay=15000
Selectors (all given must match; none matches every request):
  path=P      the request path ends with P (e.g. "updHeader.dat", "/lgdwn/sts/Main", a GUID)
  req=N       the N-th request the server received (1-based, counting every request)
  times=K     only the first K requests the rest of the selector matches
Actions (they shape the answer's body; for a PUT, status and reset act on the upload as noted):
  status=CODE answer CODE with a short text body; a PUT's body is read first and thrown away
              (unless its length is missing or too large; the connection is then closed)
  truncate=N  announce the full length, send only the first N body bytes, then close
  extra=N     append N bytes "X" to the body; Content-Length counts them
  length=N    announce Content-Length N but send the real body (more or fewer bytes)
  no-length   send no Content-Length (chunked transfer encoding)
  delay=MS    wait MS milliseconds before answering (a PUT's body is read after the wait, so a
              large upload stalls while sending); a very long delay is a server that never answers
  until=FILE  end the delay early once FILE exists (a test decides when the answer goes out)
  rate=N      send the body at about N bytes per second; a PUT's body that is stored is read at
              that pace, so a large upload takes its time while the client sends
  reset       reset the connection (TCP RST) instead of answering (a PUT: before its body is read)
  reset=N     send the headers and N body bytes, then reset the connection; for a PUT: read N
              bytes of the upload, then reset without answering
  stall=N     send the headers and N body bytes, then nothing more while the client stays
              (at most 10 minutes), then close: a server that stops in the middle of a body
  redirect=CODE  answer CODE (301, 302, 303, 307 or 308) with a Location of the request's own
              path, so a client that follows asks again (give times=K: K redirects, then the
              answer); a PUT's body is not read and the connection is closed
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
  std::optional<fs::path> delay_until;     // ends the delay early once it exists
  std::optional<std::size_t> reset_after;  // body bytes before the reset
  std::optional<std::size_t> stall_after;  // body bytes before the server falls silent
  std::optional<int> redirect;             // the redirect status to answer
  std::optional<std::size_t> rate;         // body bytes per second
};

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

bool ParseNumber(const std::string& text, unsigned long* value) {
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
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
    } else if (key == "until" && !value.empty()) {
      fault.delay_until = value;
    } else if (key == "rate" && has_number && number > 0) {
      fault.rate = number;
    } else if (key == "reset" && equals == std::string::npos) {
      fault.reset_after = kResetBeforeAnswer;
    } else if (key == "reset" && has_number) {
      fault.reset_after = number;
    } else if (key == "stall" && has_number) {
      fault.stall_after = number;
    } else if (key == "redirect" && has_number &&
               (number == 301 || number == 302 || number == 303 || number == 307 ||
                number == 308)) {
      fault.redirect = static_cast<int>(number);
    } else {
      *reason = "bad fault item \"" + part + "\" in \"" + spec + "\"";
      return std::nullopt;
    }
  }
  return fault;
}

constexpr std::string_view kUploadPrefix = "/lgLogUpload/v1/";
constexpr std::string_view kHealthPath = "/lgLogUpload/health";
constexpr const char* kUploadRecordFile = "uploads.jsonl";

// The GUID of an upload path: the prefix and 8-4-4-4-12 lower-case hexadecimal digits, nothing
// more. The GUID names the stored file, so nothing else may pass.
std::optional<std::string> UploadGuid(const std::string& path) {
  if (!path.starts_with(kUploadPrefix) || path.size() != kUploadPrefix.size() + 36) {
    return std::nullopt;
  }
  const std::string guid = path.substr(kUploadPrefix.size());
  for (std::size_t i = 0; i < guid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = guid[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return guid;
}

// YYYYMMDDhhmmss with month 01-12, day 01-31, hour 00-23, minute and second 00-59.
bool IsTimeStamp(const std::string& text) {
  if (text.size() != 14 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const auto field = [&text](std::size_t at) { return std::stoi(text.substr(at, 2)); };
  return field(4) >= 1 && field(4) <= 12 && field(6) >= 1 && field(6) <= 31 && field(8) <= 23 &&
         field(10) <= 59 && field(12) <= 59;
}

// Empty, or 1 to 32 characters of 0-9, A-Z, a-z, "_" and "-" (which includes "unknown").
bool IsLegacyId(const std::string& text) {
  constexpr std::string_view kAllowed =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
  return text.size() <= 32 && text.find_first_not_of(kAllowed) == std::string::npos;
}

struct Options {
  std::string cert;
  std::string key;
  int port = 0;  // 0: one the OS picks
  std::filesystem::path root;
  std::filesystem::path upload_dir;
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

  // Ends what the server writes, for a process that exits right after: takes the lock for good,
  // so no upload is stored or recorded any more, and removes the temporary files of the uploads
  // still arriving. Returns their number. Any thread may call it, once.
  std::size_t Abandon() {
    mutex_.lock();  // never unlocked: the handlers that wait for it end with the process
    for (const fs::path& part : parts_) ::unlink(part.c_str());
    return parts_.size();
  }

  // One request. `upload_body` is given for a PUT, whose body is still unread.
  void Handle(const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader* upload_body = nullptr) {
    const unsigned long number = ++request_count_;
    const std::optional<Fault> fault = FaultFor(number, request.path);
    std::cerr << number << " " << request.method << " " << request.path
              << (fault ? " fault " + fault->spec : "") << std::endl;
    if (fault && fault->delay_ms) Delay(*fault);
    if (fault && fault->reset_after == kResetBeforeAnswer) {
      ResetConnection(request);
      response.status = 500;
      return;
    }
    if (fault && fault->redirect) {
      response.set_header("Location", request.path);
      Answer(request, response, *fault->redirect, "moved\n", fault,
             /*end_connection=*/upload_body != nullptr);
      return;
    }
    if (upload_body != nullptr) {
      HandleUpload(number, request, response, *upload_body, fault);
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
    if (request.method == "HEAD" && request.path == kHealthPath) {
      response.status = 200;
      SendBody(request, response, "ok\n", fault);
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
  // A PUT, after the delay and a plain reset: the checks in the order the usage text gives, then
  // the body into a temporary file, verification, and the rename into place.
  void HandleUpload(unsigned long number, const httplib::Request& request,
                    httplib::Response& response, const httplib::ContentReader& body,
                    const std::optional<Fault>& fault) {
    std::uint64_t length = 0;
    std::string refusal;
    const int length_status = CheckUploadLength(request, &length, &refusal);
    if (fault && fault->reset_after) {
      std::uint64_t received = 0;
      if (length_status == 0 && *fault->reset_after > 0) {
        (void)body([&received, &fault](const char*, std::size_t size) {
          received += size;
          return received < *fault->reset_after;
        });
      }
      ResetConnection(request);
      response.status = 500;
      return;
    }
    if (fault && fault->status) {
      const bool read = length_status == 0 && body([](const char*, std::size_t) { return true; });
      Answer(request, response, *fault->status, "fault " + std::to_string(*fault->status) + "\n",
             fault, !read);
      return;
    }
    const std::optional<std::string> guid = UploadGuid(request.path);
    if (!guid) {
      Answer(request, response, 404, "not found\n", fault, true);
      return;
    }
    if (length_status != 0) {
      Answer(request, response, length_status, refusal, fault, true);
      return;
    }
    if (const char* bad = BadUploadHeader(request)) {
      Answer(request, response, 400, std::string("bad header ") + bad + "\n", fault, true);
      return;
    }

    const fs::path temp =
        options_.upload_dir / (*guid + ".tvlog." + std::to_string(number) + ".part");
    const PartFile part(*this, temp);
    if (part.fd < 0) {
      Answer(request, response, 500, "cannot store the upload\n", fault, true);
      return;
    }
    const int fd = part.fd;
    std::uint64_t received = 0;
    bool write_failed = false;
    const Pacer pacer(fault);
    const bool complete = body([&](const char* data, std::size_t size) {
      if (!WriteAll(fd, data, size)) {
        write_failed = true;
        return false;
      }
      received += size;
      pacer.Wait(received);
      return true;
    });
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    std::error_code ignored;
    if (write_failed || !synced || !closed) {
      fs::remove(temp, ignored);
      Answer(request, response, 500, "cannot store the upload\n", fault, !complete);
      return;
    }
    if (!complete || received != length) {
      // The client stopped sending or the connection failed; it hardly reads this answer.
      fs::remove(temp, ignored);
      Answer(request, response, 400, "upload incomplete\n", fault, true);
      return;
    }
    logferry::PackageInfo info;
    logferry::PackageFault check;
    if (!logferry::verify_package(package_services_, temp, &info, &check)) {
      fs::remove(temp, ignored);
      Answer(request, response, 422,
             std::string("package does not verify: ") +
                 logferry::describe_package_check(check.check) + "\n",
             fault, false);
      return;
    }
    bool replaced = false;
    {
      std::lock_guard lock(mutex_);
      const fs::path target = options_.upload_dir / (*guid + ".tvlog");
      replaced = fs::exists(fs::symlink_status(target, ignored));
      if (::rename(temp.c_str(), target.c_str()) != 0) {
        fs::remove(temp, ignored);
        Answer(request, response, 500, "cannot store the upload\n", fault, false);
        return;
      }
      RecordUpload(number, *guid, info, replaced, request);
    }
    Answer(request, response, replaced ? 200 : 201, "stored " + *guid + "\n", fault, false);
  }

  // An upload's temporary file, known to Abandon from its creation until this ends. The file is
  // created under the lock, so Abandon either sees it or runs before it exists (and keeps the
  // lock, so it never will). The owner closes `fd` and removes or renames the file.
  struct PartFile {
    PartFile(Server& owner, const fs::path& file) : server(owner), path(file) {
      std::lock_guard lock(server.mutex_);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) server.parts_.insert(path);
    }
    ~PartFile() {
      std::lock_guard lock(server.mutex_);
      server.parts_.erase(path);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    Server& server;
    fs::path path;
    int fd = -1;
  };

  // The announced length of a PUT's body: 0 with `length` set, or the refusing status and text.
  static int CheckUploadLength(const httplib::Request& request, std::uint64_t* length,
                               std::string* text) {
    if (request.has_header("Transfer-Encoding") || !request.has_header("Content-Length")) {
      *text = "length required\n";
      return 411;
    }
    std::string value = request.get_header_value("Content-Length");
    if (request.get_header_value_count("Content-Length") != 1 || value.empty() ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      *text = "bad header Content-Length\n";
      return 400;
    }
    value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
    if (value.size() > 19 || std::stoull(value) > logferry::kMaxPackageFileSize) {
      *text = "package too large\n";
      return 413;
    }
    *length = std::stoull(value);
    return 0;
  }

  // The first upload header that is missing, repeated or not of its form; null when all are right.
  // httplib drops a header line whose value is empty, so an empty X-Legacy-ID arrives as none:
  // that one header may be absent, and then counts as empty.
  static const char* BadUploadHeader(const httplib::Request& request) {
    const struct {
      const char* name;
      bool (*valid)(const std::string&);
      bool may_be_absent;
    } headers[] = {
        {"Content-Type", [](const std::string& v) { return v == "application/octet-stream"; },
         false},
        {"X-Legacy-Created", IsTimeStamp, false},
        {"X-Legacy-ID", IsLegacyId, true},
    };
    for (const auto& header : headers) {
      const std::size_t count = request.get_header_value_count(header.name);
      if (count > 1 || (count == 0 && !header.may_be_absent) ||
          !header.valid(request.get_header_value(header.name))) {
        return header.name;
      }
    }
    return nullptr;
  }

  static bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  // Appends the upload's line to the record file and prints it on stdout. The header values
  // passed BadUploadHeader, so they hold no character that JSON would need escaped.
  // REQUIRES: mutex_ held.
  void RecordUpload(unsigned long number, const std::string& guid,
                    const logferry::PackageInfo& info, bool replaced,
                    const httplib::Request& request) {
    const std::string line =
        "{\"request\":" + std::to_string(number) + ",\"guid\":\"" + guid + "\",\"size\":" +
        std::to_string(info.file_size) + ",\"sha256\":\"" +
        platform::DigestToHex(info.sha256, false) + "\",\"entries\":" +
        std::to_string(info.entries.size()) + ",\"replaced\":" + (replaced ? "true" : "false") +
        ",\"headers\":{\"Content-Type\":\"" + request.get_header_value("Content-Type") +
        "\",\"X-Legacy-Created\":\"" + request.get_header_value("X-Legacy-Created") +
        "\",\"X-Legacy-ID\":\"" + request.get_header_value("X-Legacy-ID") + "\"}}\n";
    std::ofstream record(options_.upload_dir / kUploadRecordFile,
                         std::ios::binary | std::ios::app);
    record << line;
    record.flush();
    if (!record) std::cerr << "cannot append to " << kUploadRecordFile << ": " << line;
    std::cout << "upload " << guid << " " << info.file_size
              << (replaced ? " replaced" : " stored") << std::endl;
  }

  // Waits the fault's delay, or until its file appears, whichever comes first.
  static void Delay(const Fault& fault) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(*fault.delay_ms);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ignored;
      if (fault.delay_until && fs::exists(*fault.delay_until, ignored)) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          end - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
  }

  // Answers `status` with `text`. `end_connection` when the request's body was not read: the
  // answer then says "Connection: close" and the connection ends after it (EndConnection).
  void Answer(const httplib::Request& request, httplib::Response& response, int status,
              std::string text, const std::optional<Fault>& fault, bool end_connection) {
    response.status = status;
    if (end_connection) response.set_header("Connection", "close");
    SendBody(request, response, std::move(text), fault, end_connection);
  }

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
    if (options_.root.empty()) return false;  // an upload-only server has no release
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
                const std::optional<Fault>& fault, bool end_connection = false) {
    auto shared = std::make_shared<std::string>(std::move(body));
    Send(request, response, shared->size(),
         [shared](std::size_t offset, char* out, std::size_t size) {
           const std::size_t count = std::min(size, shared->size() - offset);
           std::memcpy(out, shared->data() + offset, count);
           return count;
         },
         fault, end_connection);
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

  // Streams `size` bytes from `read` (offset, buffer, room) -> bytes, shaped by the fault, and
  // with `end_connection` ends the connection once the whole body went out.
  template <typename Reader>
  void Send(const httplib::Request& request, httplib::Response& response, std::size_t size,
            Reader read, const std::optional<Fault>& fault, bool end_connection = false) {
    const std::size_t extra = fault && fault->extra ? *fault->extra : 0;
    const std::size_t body_size = size + extra;
    const std::size_t send_limit =
        fault && fault->truncate ? std::min(*fault->truncate, body_size)
        : fault && fault->reset_after ? std::min(*fault->reset_after, body_size)
        : fault && fault->stall_after ? std::min(*fault->stall_after, body_size)
                                      : body_size;
    const bool reset = fault && fault->reset_after.has_value();
    const bool stall = fault && fault->stall_after.has_value();
    const std::size_t announced = fault && fault->length ? *fault->length : body_size;
    const httplib::Request* request_ptr = &request;
    // Writes the body from `offset` up to the send limit; false when it was cut short.
    auto write_body = [=](std::size_t offset, httplib::DataSink& sink) {
      const Pacer pacer(fault);
      std::vector<char> block(pacer.Block(64 * 1024));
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
        pacer.Wait(offset + got);
        if (!sink.write(block.data(), got)) return false;
        offset += got;
      }
      if (send_limit < body_size) {
        if (reset) ResetConnection(*request_ptr);
        if (stall) WaitForClientToLeave(*request_ptr, std::chrono::minutes(10));
        return false;
      }
      return true;
    };
    if (fault && fault->no_length) {
      response.set_chunked_content_provider(
          "application/octet-stream",
          [write_body, end_connection, request_ptr](std::size_t offset, httplib::DataSink& sink) {
            const bool complete = write_body(offset, sink);
            if (complete) sink.done();
            if (complete && end_connection) EndConnection(*request_ptr);
            return complete;
          });
      return;
    }
    // httplib calls the provider until `announced` bytes went out; one call writes everything.
    response.set_content_provider(
        announced, "application/octet-stream",
        [write_body, end_connection, request_ptr](std::size_t offset, std::size_t,
                                                  httplib::DataSink& sink) {
          if (offset != 0 || !write_body(0, sink)) return false;
          if (end_connection) EndConnection(*request_ptr);
          return true;
        });
  }

  // Returns once the client closed the request's connection or `limit` passed.
  static void WaitForClientToLeave(const httplib::Request& request, std::chrono::seconds limit) {
    const int fd = ConnectionSocket(request);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (fd >= 0 && std::chrono::steady_clock::now() < give_up) {
      pollfd closed{fd, POLLRDHUP, 0};
      if (::poll(&closed, 1, 100) != 0) break;  // closed, failed or interrupted
    }
  }

  // The descriptor of the request's TCP connection, found by its two ports; -1 when none.
  static int ConnectionSocket(const httplib::Request& request) {
    for (int fd = 3; fd < 4096; ++fd) {
      sockaddr_storage local{};
      sockaddr_storage peer{};
      socklen_t local_size = sizeof(local);
      socklen_t peer_size = sizeof(peer);
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
        continue;
      }
      if (PortOf(local) == request.local_port && PortOf(peer) == request.remote_port) return fd;
    }
    return -1;
  }

  // Closes the socket by putting /dev/null on its descriptor number, so the server's own later
  // reads, writes and close stay harmless.
  static void CloseUnderneath(int fd) {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }

  // Aborts the request's TCP connection with a reset (SO_LINGER 0).
  static void ResetConnection(const httplib::Request& request) {
    const int fd = ConnectionSocket(request);
    if (fd < 0) return;
    // Let what was already written leave first: a reset discards unsent data.
    for (int wait = 0; wait < 200; ++wait) {
      int pending = 0;
      if (ioctl(fd, SIOCOUTQ, &pending) != 0 || pending == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    CloseUnderneath(fd);
  }

  // Ends the connection after an answer that was given without reading the request's body: the
  // answer is followed by a FIN, then whatever the client still sends is read and dropped (until
  // it closes, 2 s of silence or 10 s in all). Closing with unread bytes would reset the
  // connection, and a client still sending would lose the answer before reading it.
  static void EndConnection(const httplib::Request& request) {
    const int fd = ConnectionSocket(request);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<char> dropped(64 * 1024);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 2000) <= 0) break;
      if (::recv(fd, dropped.data(), dropped.size(), 0) <= 0) break;
    }
    CloseUnderneath(fd);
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
  logferry::PackageServices package_services_{platform::SystemFileSystem(),
                                              platform::SystemHashProvider(),
                                              platform::SystemCompression(),
                                              platform::SystemClock()};
  // Guards the fields below, options_.faults, and the upload folder's renames and record file.
  std::mutex mutex_;
  std::set<fs::path> parts_;  // the temporary files of the uploads arriving
  std::vector<std::string> tokens_;
  unsigned long status_queries_ = 0;
  std::string fault_file_text_;
};

// False, with the reason, for a command line that is not understood; `*with_usage` then says
// whether the usage should follow (not after an argument that names no option: the reason and
// --help are enough there). --help and --version print their text and exit.
bool ParseArguments(int argc, char** argv, Options* options, std::string* reason,
                    bool* with_usage) {
  static const std::set<std::string> kOptions = {
      "--cert",       "--key",        "--root",  "--upload-dir",         "--token",
      "--next-token", "--fault-file", "--fault", "--token-change-after", "--port"};
  *with_usage = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--version") {
      std::cout << tools::VersionText("devserver");
      std::exit(0);
    }
    if (!kOptions.contains(arg)) {
      *reason = (arg.starts_with('-') ? "unknown option '" : "unexpected argument '") + arg +
                "' (see --help)";
      *with_usage = false;
      return false;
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
    } else if (arg == "--upload-dir" && !value.empty()) {
      options->upload_dir = value;
    } else if (arg == "--token" && !value.empty() &&
               value.find_first_of("/\\ \r\n\t") == std::string::npos) {
      options->token = value;
    } else if (arg == "--port" && ParseNumber(value, &number) && number >= 1 && number <= 65535) {
      options->port = static_cast<int>(number);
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
      *reason = "bad value for " + arg + ": \"" + value + "\"";
      return false;
    }
  }
  if (options->cert.empty() || options->key.empty() ||
      (options->root.empty() && options->upload_dir.empty())) {
    *reason = "--cert, --key and --root (or --upload-dir alone) are required";
    return false;
  }
  if (options->upload_dir.empty()) {
    // Beside the release folder: "release/" and "release" both give "release.uploads".
    fs::path root = fs::absolute(options->root).lexically_normal();
    if (!root.has_filename()) root = root.parent_path();
    options->upload_dir = root;
    options->upload_dir += ".uploads";
  }
  return true;
}

// Empty when `path` can be read as a file, else why not, as the system says it.
std::string WhyUnreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return directory ? std::strerror(EISDIR) : "";
}

// Empty when `root` is empty (no release) or a published release folder, else why not.
std::string WhyNotARelease(const fs::path& root) {
  if (root.empty()) return "";
  struct stat st {};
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
// that is cut off with Server::Abandon, so the upload folder holds only complete files when the
// process exits. Returns the exit code; after an Abandon the process ends here, with 0.
int ServeUntilSignalled(httplib::SSLServer& http, Server& server, int signal_fd) {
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
  const std::size_t dropped = server.Abandon();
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

  Options options;
  std::string reason;
  bool with_usage = true;
  if (!ParseArguments(argc, argv, &options, &reason, &with_usage)) {
    std::cerr << "devserver: " << reason << "\n";
    if (with_usage) std::cerr << kUsage;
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
  Server server(std::move(options));
  auto handler = [&server](const httplib::Request& request, httplib::Response& response) {
    server.Handle(request, response);
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", [&server](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& body) {
    server.Handle(request, response, &body);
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
  return ServeUntilSignalled(http, server, signal_fd);
}
