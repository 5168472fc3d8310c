// Test support: a loopback HTTPS server for contract tests of the HTTP client, serving with the
// certificate of a throwaway CA that is made once per test run.
//
// Needs TV_SOURCE_DIR (the source tree, for scripts/make-test-ca.sh) and cpp-httplib with OpenSSL.
// Under Wine the test run's prefix comes with its CAs made and one of them trusted by the system
// (scripts/wine-prefix.sh); TV_TEST_CA_DIR and TV_UNTRUSTED_CA_DIR name them.
#pragma once

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.h"

namespace platform::testing {

namespace internal {

// The folder named by the environment variable `given`, or a new throwaway CA made by
// scripts/make-test-ca.sh in `folder`. Empty when neither is to be had.
inline std::filesystem::path FindOrMakeCa(const char* given, const TempFolder& folder) {
  if (const char* path = std::getenv(given); path != nullptr && *path != '\0') return path;
  if (folder.path().empty()) return {};
  const std::string command = "bash '" + std::string(TV_SOURCE_DIR) +
                              "/scripts/make-test-ca.sh' '" + folder.path().string() +
                              "' >/dev/null";
  return std::system(command.c_str()) == 0 ? folder.path() : std::filesystem::path();
}

}  // namespace internal

// The throwaway CA of this test run, made by scripts/make-test-ca.sh on first use and removed at
// exit (or TV_TEST_CA_DIR): "ca.pem" (trust this one), "server.pem" and "server.key" (for
// 127.0.0.1, ::1 and localhost) and "other-ca.pem" (a CA that signed nothing served). Empty when
// it could not be made.
inline const std::filesystem::path& TestCaDirectory() {
  static const TempFolder folder;
  static const std::filesystem::path dir = internal::FindOrMakeCa("TV_TEST_CA_DIR", folder);
  return dir;
}

// A second throwaway CA that nothing trusts (or TV_UNTRUSTED_CA_DIR), in the same layout: a
// server with its "server.pem" must be refused by every client of the tests.
inline const std::filesystem::path& UntrustedCaDirectory() {
  static const TempFolder folder;
  static const std::filesystem::path dir = internal::FindOrMakeCa("TV_UNTRUSTED_CA_DIR", folder);
  return dir;
}

// An HTTPS server on a port the system picks, with the test CA's server certificate. Register
// handlers on routes() before Start; they run on the server's threads. Also records what each
// client offered in its TLS hello, and can hold handshakes back to test a peer that never answers.
class HttpsTestServer {
 public:
  // Serves with the server certificate of the CA in `ca_directory`.
  explicit HttpsTestServer(const std::filesystem::path& ca_directory = TestCaDirectory())
      : server_((ca_directory / "server.pem").string().c_str(),
                (ca_directory / "server.key").string().c_str()) {
    if (server_.ssl_context() != nullptr) {
      SSL_CTX_set_client_hello_cb(server_.ssl_context(), &HttpsTestServer::OnClientHello, this);
    }
  }
  ~HttpsTestServer() { Stop(); }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  httplib::Server& routes() { return server_; }

  // Listens on `address` and serves on a thread of its own until Stop.
  void Start(const char* address = "127.0.0.1") {
    stopping_ = false;
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port(address));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the server loop runs, so a later Stop would wait forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stops listening, releases held handshakes and waits for the server's threads.
  void Stop() {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

  // The ALPN protocol names that the latest client hello offered, in its order; empty when it
  // offered none.
  std::vector<std::string> offered_protocols() {
    std::lock_guard lock(mutex_);
    return offered_protocols_;
  }

  // While set, every TLS handshake waits after the client hello, for at most 20 s or until Stop.
  void HoldHandshakes(bool hold) { hold_handshakes_ = hold; }

 private:
  static int OnClientHello(SSL* ssl, int*, void* self_ptr) {
    auto* self = static_cast<HttpsTestServer*>(self_ptr);
    std::vector<std::string> protocols;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                  &size) == 1 &&
        size >= 2) {
      // A 2-byte list length, then names each preceded by a 1-byte length.
      for (std::size_t at = 2; at < size;) {
        const std::size_t length = data[at];
        if (at + 1 + length > size) break;
        protocols.emplace_back(reinterpret_cast<const char*>(data + at + 1), length);
        at += 1 + length;
      }
    }
    {
      std::lock_guard lock(self->mutex_);
      self->offered_protocols_ = std::move(protocols);
    }
    for (int i = 0; i < 2000 && self->hold_handshakes_ && !self->stopping_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  httplib::SSLServer server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hold_handshakes_{false};
  std::mutex mutex_;
  std::vector<std::string> offered_protocols_;
};

// A value that a route handler records on the server's threads and the test reads once the
// answer arrived. The answer travels through a socket, an order ThreadSanitizer cannot see; the
// lock makes the hand-over visible to it.
template <typename T>
class Seen {
 public:
  explicit Seen(T initial = T()) : value_(std::move(initial)) {}
  void Set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Calls `change` with the value, under the lock.
  template <typename Change>
  void Update(Change change) {
    std::lock_guard lock(mutex_);
    change(value_);
  }
  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// One request as it came over the wire.
struct RawRequest {
  std::string head;  // request line and header lines, up to and including the blank line
  std::string body;  // the Content-Length bytes that followed

  // The value of the first header line named `name` (letter case ignored), with the white space
  // around it removed; nullopt when no line has that name.
  std::optional<std::string> Header(std::string_view name) const {
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
      start += 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string_view line(head.data() + start, end - start);
      const std::size_t colon = line.find(':');
      const auto same_letter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      };
      if (colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(), same_letter)) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
          value.remove_suffix(1);
        }
        return std::string(value);
      }
      start = end;
    }
    return std::nullopt;
  }
};

// An HTTPS server that keeps every request byte for byte, for what a parsing server hides (header
// lines with empty values, the exact request line). Serves one connection at a time on
// 127.0.0.1, a port the system picks: reads one request (its body by Content-Length), records it,
// answers with a fixed "200 OK" and an empty body, and closes the connection.
class RecordingHttpsServer {
  static constexpr int kNoSocket = -1;

 public:
  RecordingHttpsServer() {
    context_ = SSL_CTX_new(TLS_server_method());
    const std::filesystem::path& ca = TestCaDirectory();
    if (context_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(context_, (ca / "server.pem").string().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, (ca / "server.key").string().c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      return;
    }
    BIO_ADDRINFO* address = nullptr;
    if (BIO_lookup_ex("127.0.0.1", "0", BIO_LOOKUP_SERVER, AF_INET, SOCK_STREAM, 0, &address) !=
        1) {
      return;
    }
    listener_ = BIO_socket(AF_INET, SOCK_STREAM, 0, 0);
    BIO_sock_info_u info{};
    BIO_ADDR* bound = BIO_ADDR_new();
    info.addr = bound;
    if (listener_ != kNoSocket && BIO_listen(listener_, BIO_ADDRINFO_address(address), 0) &&
        BIO_socket_nbio(listener_, 1) && BIO_sock_info(listener_, BIO_SOCK_INFO_ADDRESS, &info)) {
      char* service = BIO_ADDR_service_string(bound, 1);
      if (service != nullptr) port_ = static_cast<std::uint16_t>(std::stoi(service));
      OPENSSL_free(service);
    }
    BIO_ADDR_free(bound);
    BIO_ADDRINFO_free(address);
    if (port_ != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingHttpsServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != kNoSocket) BIO_closesocket(listener_);
    SSL_CTX_free(context_);
  }
  RecordingHttpsServer(const RecordingHttpsServer&) = delete;
  RecordingHttpsServer& operator=(const RecordingHttpsServer&) = delete;

  // 0 when the server could not start.
  std::uint16_t port() const { return port_; }

  std::vector<RawRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Every wait of the server is bounded, so a client that stops talking cannot hang a test.
  static constexpr int kPolls = 2000;  // of 10 ms

  void Serve() {
    while (!stopping_) {
      const int connection = BIO_accept_ex(listener_, nullptr, 0);
      if (connection == kNoSocket) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (BIO_socket_nbio(connection, 1)) Exchange(connection);
      BIO_closesocket(connection);
    }
  }

  // Runs `step` until it succeeds or fails for good, waiting while it wants to read or write.
  template <typename Step>
  bool Retry(SSL* ssl, Step step) {
    for (int i = 0; i < kPolls && !stopping_; ++i) {
      const int result = step();
      if (result > 0) return true;
      const int reason = SSL_get_error(ssl, result);
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Exchange(int connection) {
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr) return;
    RawRequest request;
    std::string received;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    bool ok = SSL_set_fd(ssl, connection) == 1 && Retry(ssl, [&] { return SSL_accept(ssl); });
    char buffer[65536];
    while (ok) {
      if (head_end == std::string::npos) {
        head_end = received.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          head_end += 4;
          request.head = received.substr(0, head_end);
          const std::string text = request.Header("Content-Length").value_or("0");
          std::from_chars(text.data(), text.data() + text.size(), length);
        }
      }
      if (head_end != std::string::npos && received.size() >= head_end + length) break;
      int read = 0;
      ok = Retry(ssl, [&] { return read = SSL_read(ssl, buffer, sizeof(buffer)); });
      if (ok) received.append(buffer, static_cast<std::size_t>(read));
    }
    if (ok) {
      request.body = received.substr(head_end, length);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      static constexpr std::string_view kResponse =
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      Retry(ssl, [&] {
        return SSL_write(ssl, kResponse.data(), static_cast<int>(kResponse.size()));
      });
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = kNoSocket;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

}  // namespace platform::testing
