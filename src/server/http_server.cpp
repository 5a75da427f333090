// The listener and the shutdown. Each accepted connection becomes a Session
// (session.h), which does everything else.
#include "server/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "base/close_on_exec.h"
#include "base/log_line.h"
#include "server/listen_address.h"
#include "server/session.h"

namespace ovela {

namespace {

namespace asio = boost::asio;
using server::Clock;
using server::ContextDeadlines;
using server::error_code;
using server::ServerShared;
using server::Session;
using server::Socket;
using server::tcp;

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds{50};

}  // namespace

struct HttpServer::Impl {
  Impl(std::span<asio::io_context* const> contexts, Handler handler)
      : pool(contexts.begin(), contexts.end()),
        acceptor(pool.front()->get_executor()),
        shared(std::make_shared<ServerShared>(std::move(handler))),
        retryTimer(acceptor.get_executor()) {
    for (auto* context : pool) deadlines.push_back(std::make_shared<ContextDeadlines>(*context));
  }

  void accept() {
    // Each connection lives on one single-threaded context: no strand, and
    // no other thread is woken for its work.
    const std::size_t index = next++ % pool.size();
    acceptor.async_accept(*pool[index], [this, index](error_code ec, Socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) return retryAccept(ec);
      if (failedAccepts > 0) {
        logDiagnostic("http: accepting again after " + std::to_string(failedAccepts) +
                      " failed accepts");
        failedAccepts = 0;
      }
      // Asio accepts without SOCK_CLOEXEC.
      keepFromChildren(static_cast<std::intptr_t>(socket.native_handle()));
      std::make_shared<Session>(std::move(socket), shared, deadlines[index])->start(Clock::now());
      accept();
    });
  }

  // Out of descriptors or a passing network fault: the acceptor tries again
  // shortly, and says so once for the whole episode, not at every retry.
  void retryAccept(error_code ec) {
    if (failedAccepts++ == 0) {
      logDiagnostic("http: Accept error: " + ec.message() + "; retrying every 50ms");
    }
    retryTimer.expires_after(kAcceptRetryDelay);
    retryTimer.async_wait([this](error_code wec) {
      if (!wec) accept();
    });
  }

  std::vector<asio::io_context*> pool;
  std::vector<std::shared_ptr<ContextDeadlines>> deadlines;
  std::size_t next = 0;
  // Accepts failed in a row: the episode that the log names once.
  std::size_t failedAccepts = 0;
  tcp::acceptor acceptor;
  std::shared_ptr<ServerShared> shared;
  asio::steady_timer retryTimer;
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(std::span<asio::io_context* const> pool,
                                                     std::string_view address, Handler handler) {
  const std::string context = "listen tcp " + std::string{address};
  auto endpoints = listenEndpoints(*pool.front(), address);
  if (!endpoints) return std::unexpected(Error::wrap(context, endpoints.error()));
  error_code ec;
  server::keepBrokenPipesFromEndingTheProcess();
  auto impl = std::make_shared<Impl>(pool, std::move(handler));
  for (const auto& endpoint : *endpoints) {
    auto& acceptor = impl->acceptor;
    error_code ignored;
    acceptor.close(ignored);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    keepFromChildren(static_cast<std::intptr_t>(acceptor.native_handle()));
#if !defined(_WIN32)
    // Lets a restarted host take its port back from connections still in
    // TIME_WAIT. On Windows the same option would let it bind a port that
    // another program listens on, so a taken port would not fail there.
    acceptor.set_option(tcp::acceptor::reuse_address{true}, ignored);
#endif
    acceptor.bind(endpoint, ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  }
  if (!ec) ec = asio::error::host_not_found;
  return std::unexpected(Error{context + ": bind: " + ec.message(), nullptr});
}

std::string HttpServer::localAddress() const {
  error_code ec;
  return formatEndpoint(impl_->acceptor.local_endpoint(ec));
}

void HttpServer::start() {
  asio::dispatch(impl_->acceptor.get_executor(), [impl = impl_] { impl->accept(); });
}

void HttpServer::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto shared = impl_->shared;
  shared->shuttingDown = true;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->retryTimer.cancel();
  });
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock{shared->mutex};
    for (const auto& weak : shared->sessions) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  // Released outside the lock: the last reference runs the session's
  // destructor, which takes the lock itself.
  for (auto& session : live) {
    asio::post(session->executor(), [session] { session->closeIfIdle(); });
  }
  live.clear();
  std::unique_lock lock{shared->mutex};
  shared->drained.wait_until(lock, deadline, [&] { return shared->sessions.empty(); });
}

}  // namespace ovela
