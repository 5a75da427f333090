// The host's HTTP/1.1 server on Boost.Beast: a listener that only accepts,
// and one session per connection that reads a request, hands it to the
// handler and writes the reply, each connection on the one thread of the
// context it was dealt to. There is no polling anywhere: an idle server
// waits in the kernel, with no timer set.
//
// A reply is written at once where the socket takes it (one system call
// for head and body), and waits for the socket only when it does not; the
// page goes from its sealed file without being copied. A timer runs only
// while a head is incomplete, a body is read or a closing connection
// lingers.
//
// Limits: a request head must arrive within 10 s, counted from the accept
// for a connection's first request and from the first byte of each later
// one; an idle kept-alive connection waits without limit. A head over
// 64 KiB gets 431. A body must be whole within 30 s of the end of its head,
// else 408 and the close; routes see its first 1 MiB (http_types.h), the
// rest is read and dropped. Bodies held at once, across all connections,
// may take 64 MiB (session.h); one that would take more gets 503 and the
// close.
//
// The parts: listen_address.h reads the address; session.h is one
// connection, from its accept to its close, and uses reply_writer.h for a
// whole reply, streamed_reply.h for a reply in parts and
// connection_deadline.h for its timer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http_types.h"

namespace ovela {

inline constexpr auto kHeaderTimeout = std::chrono::seconds{10};
inline constexpr auto kBodyTimeout = std::chrono::seconds{30};
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

class HttpServer {
 public:
  // Binds a listener to `address` ("host:port", port 0 for any free port,
  // an IPv6 host in brackets). The listener runs on the first of `pool`;
  // accepted connections are dealt to the pool's contexts in turn, each
  // connection staying on its one context (one thread per context).
  static Result<std::unique_ptr<HttpServer>> bind(std::span<boost::asio::io_context* const> pool,
                                                  std::string_view address, Handler handler);
  ~HttpServer();

  // The bound address as "127.0.0.1:43127" or "[::1]:43127".
  std::string localAddress() const;

  // Begins accepting connections.
  void start();

  // Graceful shutdown, from any thread: the listener is closed at once, idle
  // connections are closed, and busy ones finish their exchange and close.
  // Returns when no connection is left or `limit` has passed.
  void shutdown(std::chrono::milliseconds limit);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovela
