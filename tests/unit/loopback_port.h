// Sockets on 127.0.0.1 for tests that need a port taken, free or answered.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ovela::testing {

// A socket bound to 127.0.0.1:port (0: one the system picks), with address
// reuse if asked (as servers take ports from connections in TIME_WAIT) and
// listening if asked; -1 when the port is taken.
inline int bindLoopback(std::uint16_t port, bool reuse, bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{.sin_family = AF_INET,
                      .sin_port = htons(port),
                      .sin_addr = {htonl(INADDR_LOOPBACK)},
                      .sin_zero = {}};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port that was free a moment ago.
inline std::uint16_t freePort() {
  const int fd = bindLoopback(0, false, false);
  const std::uint16_t port = localPort(fd);
  ::close(fd);
  return port;
}

}  // namespace ovela::testing
