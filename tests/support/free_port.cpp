#include "free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ovela::testing {

TakenPort::TakenPort() {
  // Close-on-exec: a listener inherited by a host would keep the port after
  // this object let it go.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot take a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

TakenPort::~TakenPort() { ::close(fd_); }

std::string TakenPort::address() const { return "127.0.0.1:" + std::to_string(port_); }

// A listener that never accepted leaves nothing behind that would keep the
// port from the next bind.
unsigned short freePort() { return TakenPort{}.port(); }

}  // namespace ovela::testing
