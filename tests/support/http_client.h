// The tests' HTTP/1.1 client: blocking connections to a server on
// 127.0.0.1 that send any bytes, raw or well formed, and read whole replies
// (framed by Content-Length, chunked, or by the close), each wait bounded.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ovela::test {

// How long a read waits when the caller names no limit: far beyond any
// answer the tests wait for, so that a missing one fails rather than hangs.
inline constexpr std::chrono::milliseconds kReplyPatience{30000};

struct Reply {
  int status = 0;    // 0: no reply came whole
  std::string head;  // status line and fields as sent, each ending in CRLF
  std::map<std::string, std::string> headers;  // names lower-cased; the last of a repeated one
  std::string body;                            // a chunked body decoded
  bool closes = false;  // "Connection: close", or HTTP/1.0 without keep-alive
};

class Connection {
 public:
  // A receive buffer of `receiveBuffer` bytes (0: the system's), set before
  // connecting, makes a large reply wait for the reader.
  explicit Connection(unsigned short port, int receiveBuffer = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // False when the connection broke.
  bool send(std::string_view bytes);
  // One whole reply; nullopt when the connection ended or `limit` passed
  // before it was complete. A 1xx interim reply comes like any other.
  // `headOnly` for the reply to HEAD, whose length names a body not sent.
  std::optional<Reply> receive(std::chrono::milliseconds limit = kReplyPatience,
                               bool headOnly = false);
  std::optional<Reply> exchange(std::string_view request,
                                std::chrono::milliseconds limit = kReplyPatience);
  // The next `count` bytes as they are, fewer when the connection ends or
  // `limit` passes first.
  std::string receiveBytes(std::size_t count, std::chrono::milliseconds limit = kReplyPatience);
  // What has arrived, waiting up to `limit` for at least one byte when
  // nothing has; empty when the connection ended or time ran out. For
  // replies that never end (an event stream).
  std::string receiveSome(std::chrono::milliseconds limit = kReplyPatience);
  // Everything until the peer closes or `limit` passes.
  std::string receiveAll(std::chrono::milliseconds limit = kReplyPatience);
  // True once the peer has closed (end of stream or reset) within `limit`;
  // bytes that arrive meanwhile are kept for the reads above.
  bool closedWithin(std::chrono::milliseconds limit);
  // An orderly close, or a reset that ends the connection at once.
  void close();
  void reset();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// "METHOD target HTTP/1.1" with Host 127.0.0.1:port, the extra field lines
// (each ending in CRLF), Content-Length when a body is given or for PUT and
// POST, and the body.
std::string requestText(unsigned short port, std::string_view method, std::string_view target,
                        std::string_view body = {}, std::string_view fields = {});

// One request on a fresh connection that asks to close after it; a Reply
// with status 0 when none came whole.
Reply request(unsigned short port, std::string_view method, std::string_view target,
              std::string_view body = {}, std::string_view fields = {});

// Raw bytes on a fresh connection, and everything that came back until the
// server closed it or `limit` passed (empty when no connection was made).
std::string rawExchange(unsigned short port, std::string_view bytes,
                        std::chrono::milliseconds limit = kReplyPatience);

// The first reply in bytes received; status 0 when they hold none whole.
Reply parseReply(std::string_view raw);

}  // namespace ovela::test
