// Loopback ports for hosts told where to listen: one that was free a moment
// ago, and one this process keeps taken for as long as it wants.
#pragma once

#include <string>

namespace ovela::test {

// A port of 127.0.0.1 that a listening socket of this process holds while
// the object lives: a host told to listen there fails to bind.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago.
unsigned short freePort();

// A socket bound to 127.0.0.1:port (0: one the system picks), with address
// reuse if asked (as servers take ports from connections in TIME_WAIT) and
// listening if asked; -1 when the port is taken. The caller closes it.
int bindLoopback(unsigned short port, bool reuse, bool listen);
// The port a bound socket has.
unsigned short localPort(int fd);

}  // namespace ovela::test
