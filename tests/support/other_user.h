// Programs of another user of the machine, for what the host does with
// them: a client and a server, each a child process that runs as `nobody`.
// Only a test process of root can start them; otherUserUnavailable() says
// why not, for the skip line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovela::test {

inline constexpr uid_t kOtherUid = 65534;  // nobody
inline constexpr gid_t kOtherGid = 65534;  // nogroup

// Empty when this process can run a program as another user; else why not.
std::string otherUserUnavailable();

struct OtherUserExchange {
  bool connected = false;
  // What came back before the other end closed or the limit passed.
  std::string received;
};

// Connects to 127.0.0.1:`port` as nobody, sends `request` and reads what
// comes back until the other end closes or `limit` passes.
OtherUserExchange exchangeAsOtherUser(std::uint16_t port, std::string_view request,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds{
                                          3000});

// A server of nobody's on 127.0.0.1 (a free port, or `port`) that answers
// every connection with `reply` once a request head has come (or a second
// has passed), then keeps the connection until its client closes it. It
// serves until the object goes.
class OtherUserServer {
 public:
  explicit OtherUserServer(std::string reply, std::uint16_t port = 0);
  ~OtherUserServer();
  OtherUserServer(const OtherUserServer&) = delete;
  OtherUserServer& operator=(const OtherUserServer&) = delete;

  // 0 when the server could not start.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ovela::test
