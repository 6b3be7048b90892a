/*
 * Opens short-lived IPv4 TCP connections that obey one deadline, and finds an unused port by
 * letting the kernel choose it. The connection check and the request/answer exchange go through
 * the same connect routine, which hands them a non-blocking socket that they own and close.
 * Connecting, sending and receiving then wait in poll for whatever time is left. No state is kept
 * between calls.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent::testing {

namespace {

// inet_pton takes numeric dotted addresses, so a host name such as localhost gives false.
bool MakeAddr(const std::string& ip, int port, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1;
}

// Clamped at zero because poll reads a negative timeout as waiting without end.
int64_t MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

// Connected non-blocking socket, or -1.
int ConnectWithin(const std::string& ip, int port, std::chrono::steady_clock::time_point deadline) {
  sockaddr_in sa;
  if (!MakeAddr(ip, port, sa)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(MsLeft(deadline))) != 1) {
    ::close(fd);
    return -1;
  }
  // A pending connect turns the socket writable on failure as well as on success; SO_ERROR tells
  // which it was.
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int FreePort() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    socklen_t len = sizeof(sa);
    // The bind asked for port 0, so the chosen number is known only after reading the address
    // back.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

bool CanConnect(const std::string& ip, int port, std::chrono::milliseconds limit) {
  int fd = ConnectWithin(ip, port, std::chrono::steady_clock::now() + limit);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string TcpExchange(const std::string& ip, int port, const std::string& request,
                        std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = ConnectWithin(ip, port, deadline);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
    // test binary.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(MsLeft(deadline))) == 1) continue;
    }
    ::close(fd);
    return "";
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(MsLeft(deadline))) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // Zero is the peer's close. What arrived before it is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace agent::testing
