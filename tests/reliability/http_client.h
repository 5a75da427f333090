// A small blocking HTTP/1.1 client for the reliability tests: one kept-alive
// connection to the host on the loopback interface, whole replies read by
// their Content-Length, and every wait bounded. Also the process figures the
// tests watch (open descriptors, resident memory) and the raised descriptor
// limit that hundreds of connections need.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ovela::testing {

struct Reply {
  int status = 0;
  std::string head;  // status line and fields, as sent
  std::string body;
  bool closes = false;  // "Connection: close" or HTTP/1.0 without keep-alive
};

class Connection {
 public:
  explicit Connection(unsigned short port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // False when the connection broke.
  bool send(std::string_view bytes);
  // One whole reply; nullopt when the connection closed or `limit` passed
  // before it was complete. A 1xx interim reply is returned like any other.
  // `headOnly` for the reply to HEAD, whose length names a body not sent.
  std::optional<Reply> receive(std::chrono::milliseconds limit = std::chrono::seconds{30},
                               bool headOnly = false);
  std::optional<Reply> exchange(std::string_view request,
                                std::chrono::milliseconds limit = std::chrono::seconds{30});
  // True once the peer has closed (end of stream or reset) within `limit`;
  // bytes that arrive meanwhile are kept for receive().
  bool closedWithin(std::chrono::milliseconds limit);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// "METHOD target HTTP/1.1" with Host 127.0.0.1:port, Content-Length when a
// body is given (or for PUT and POST), and the extra header lines.
std::string requestText(unsigned short port, std::string_view method, std::string_view target,
                        std::string_view body = {}, std::string_view extraHeaders = {});

// Entries of /proc/PID/fd, not counting the state file that the store keeps
// open while it is current; or -1.
int openDescriptors(pid_t pid);
// VmRSS of /proc/PID/status in KiB, or -1.
long residentKib(pid_t pid);

// Raises this process's soft descriptor limit to its hard limit (at least
// `wanted` when allowed); the hosts it starts inherit it. Returns the limit.
long raiseDescriptorLimit(long wanted);

// A number from the environment, or `fallback` when unset or not a number.
long envNumber(const char* name, long fallback);

}  // namespace ovela::testing
