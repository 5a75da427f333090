#include "free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ovela::test {

int bindLoopback(unsigned short port, bool reuse, bool listen) {
  // Close-on-exec: a socket inherited by a host would keep the port after
  // the test let it go.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

unsigned short localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

TakenPort::TakenPort() : fd_(bindLoopback(0, false, true)) {
  if (fd_ < 0) throw std::runtime_error("cannot take a loopback port");
  port_ = localPort(fd_);
}

TakenPort::~TakenPort() { ::close(fd_); }

std::string TakenPort::address() const { return "127.0.0.1:" + std::to_string(port_); }

// A listener that never accepted leaves nothing behind that would keep the
// port from the next bind.
unsigned short freePort() { return TakenPort{}.port(); }

}  // namespace ovela::test
