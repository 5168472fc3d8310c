/*
 * Acts on a request's socket behind httplib's back, on Linux. Each call looks the descriptor up
 * again by its ports and does nothing when there is none. Reset and end both finish by swapping
 * the descriptor for `/dev/null`; they differ in what they let pass first.
 */
#include "tools/devserver/connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace devserver {
namespace {

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// `dup2` closes the socket and reuses its number in one step, so no other thread can be given that
// number in between.
void CloseUnderneath(int fd) {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, fd);
    close(null_fd);
  }
}

}  // namespace

int ConnectionSocket(const httplib::Request& request) {
  // Descriptors that are not connected sockets fail one of the two calls and are skipped. The
  // local port alone would not do, as connections to one server share it.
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

void ResetConnection(const httplib::Request& request) {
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

void EndConnection(const httplib::Request& request) {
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

void WaitForClientToLeave(const httplib::Request& request, std::chrono::seconds limit) {
  const int fd = ConnectionSocket(request);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (fd >= 0 && std::chrono::steady_clock::now() < give_up) {
    // Polls in steps of 100 ms so that `limit` is noticed.
    pollfd closed{fd, POLLRDHUP, 0};
    if (::poll(&closed, 1, 100) != 0) break;  // closed, failed or interrupted
  }
}

}  // namespace devserver
