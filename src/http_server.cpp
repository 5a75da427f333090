#include "http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "capped_body.h"
#include "connection_deadline.h"
#include "listen_address.h"
#include "log_line.h"
#include "reply_writer.h"

namespace ovela {
namespace {

using server::ConnectionDeadline;
using server::ContextDeadlines;
using server::ReplyWriter;
using server::WriteResult;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// Each connection lives on one single-threaded context, so its socket and
// timer name that context's executor itself: no type-erased executor.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
// How long a closing connection may take to drain what the client still sends,
// so that the last reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds{2};
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds{50};

class Session;

// What the listener and every session share: the router and the list of
// live sessions that a shutdown walks.
struct Shared {
  explicit Shared(Router r) : router(std::move(r)) {}
  Router router;
  std::atomic<bool> shuttingDown{false};
  std::mutex mutex;
  std::condition_variable drained;
  std::list<std::weak_ptr<Session>> sessions;
};

void copyFields(const http::fields& from, http::fields& to) {
  for (const auto& field : from) to.insert(field.name_string(), field.value());
}

class Session final : public ReplyStream, public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, std::shared_ptr<Shared> shared,
          std::shared_ptr<ContextDeadlines> deadlines)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor(), std::move(deadlines)),
        shared_(std::move(shared)) {}

  ~Session() override {
    std::lock_guard lock{shared_->mutex};
    shared_->sessions.erase(registration_);
    if (shared_->sessions.empty()) shared_->drained.notify_all();
  }

  void start(Clock::time_point acceptedAt) {
    {
      std::lock_guard lock{shared_->mutex};
      registration_ = shared_->sessions.insert(shared_->sessions.end(), weak_from_this());
    }
    // The session's own thread starts it: the listener runs on another.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), acceptedAt] {
      // Accepted while a shutdown took its list of sessions: it was not on
      // that list, so it closes here as the idle ones there do.
      if (self->shared_->shuttingDown) return self->close();
      error_code ec;
      self->socket_.set_option(tcp::no_delay{true}, ec);
      // Writes and the first read are tried at once and wait only when the
      // socket is not ready; a socket that would block them is not served.
      self->socket_.non_blocking(true, ec);
      if (ec) return self->close();
      // The first request's head limit counts from the accept.
      self->firstDeadline_ = acceptedAt + kHeaderTimeout;
      self->readFirst();
    });
  }

  // Posted to every session by a shutdown.
  void closeIfIdle() {
    if (idle_) close();
  }

  // ReplyStream
  asio::any_io_executor executor() override { return socket_.get_executor(); }

  void finish(Reply reply) override {
    clientGone_ = nullptr;
    if (closed_) return;
    if (sendReply(std::move(reply))) process();
  }

  void writeHead(http::status status, http::fields fields, Done done) override {
    if (closed_) return abandon(std::move(done));
    streamHead_.emplace(status, request_.head.version());
    copyFields(fields, streamHead_->base());
    // Statuses that carry no body get neither chunks nor a length.
    const auto code = static_cast<unsigned>(status);
    const bool bodiless = code < 200 || code == 204 || code == 304;
    chunked_ = request_.head.version() >= 11 && !bodiless;
    bodiless_ = bodiless;
    if (bodiless) {
      // nothing to frame
    } else if (chunked_) {
      streamHead_->chunked(true);
    } else {
      keepAlive_ = false;  // an HTTP/1.0 body of unknown length ends with the connection
    }
    streamHead_->keep_alive(keepAlive());
    streamSerializer_.emplace(*streamHead_);
    http::async_write_header(socket_, *streamSerializer_,
                             [self = shared_from_this(), done = std::move(done)](
                                 error_code ec, std::size_t) { done(ec); });
  }

  void writeBody(asio::const_buffer data, Done done) override {
    if (closed_) return abandon(std::move(done));
    if (bodiless_) {
      // A body the status does not allow is dropped.
      return asio::post(socket_.get_executor(), [done = std::move(done)] { done({}); });
    }
    auto written = [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
      done(ec);
    };
    if (chunked_) {
      asio::async_write(socket_, http::make_chunk(data), std::move(written));
    } else {
      asio::async_write(socket_, data, std::move(written));
    }
  }

  void endBody() override {
    clientGone_ = nullptr;
    streamSerializer_.reset();
    streamHead_.reset();
    if (closed_) return;
    if (bodiless_) return endExchangeThenGoOn(keepAlive());
    if (!chunked_) return endExchangeThenGoOn(false);
    asio::async_write(socket_, http::make_chunk_last(),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->endExchangeThenGoOn(self->keepAlive());
                      });
  }

  void onClientGone(std::function<void()> callback) override { clientGone_ = std::move(callback); }

 private:
  enum class Phase { idle, head, body, exchange };

  bool keepAlive() const { return keepAlive_ && !shared_->shuttingDown; }

  void abandon(Done done) {
    asio::post(socket_.get_executor(),
               [done = std::move(done)] { done(asio::error::operation_aborted); });
  }

  // ----- the request deadline -----

  // Armed only while a head is incomplete or a closing connection lingers.
  void armDeadline(Clock::time_point at) {
    deadline_.arm(at, [self = shared_from_this()] { self->close(); });
  }

  // ----- reading -----

  // Most clients send their first request with the connection: a read that
  // finds it needs no timer.
  void readFirst() {
    error_code ec;
    const std::size_t n = socket_.read_some(buffer_.prepare(kReadChunk), ec);
    if (ec == asio::error::would_block) return waitForRequest();
    onBytes(ec, n);
  }

  void waitForRequest() {
    idle_ = true;
    if (firstRequest_ && !deadline_.armed()) armDeadline(firstDeadline_);
    read(kReadChunk);
  }

  void readMore() {
    if (phase_ == Phase::head && !deadline_.armed()) {
      // Later requests' head limit counts from their first byte.
      armDeadline(firstRequest_ ? firstDeadline_ : Clock::now() + kHeaderTimeout);
    }
    read(phase_ == Phase::body ? kBodyChunk : kReadChunk);
  }

  void read(std::size_t size) {
    // A watch read still pending serves as this read.
    if (reading_ || watching_) return;
    reading_ = true;
    socket_.async_read_some(buffer_.prepare(size),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->reading_ = false;
                              self->onBytes(ec, n);
                            });
  }

  void onBytes(error_code ec, std::size_t n) {
    if (closed_) return;
    if (!ec) buffer_.commit(n);
    if (lingering_) {
      buffer_.clear();
      if (ec) return close();
      return read(kReadChunk);
    }
    if (ec) return onReadError(ec);
    process();
  }

  void onReadError(error_code ec) {
    // A client that ends its half of the connection inside a head gets an
    // answer; inside a body or between requests it is simply closed.
    if (ec == asio::error::eof && phase_ == Phase::head && parser_->got_some()) {
      error_code parseError;
      parser_->put_eof(parseError);
      return refuseHead(parseError ? parseError : http::error::partial_message);
    }
    close();
  }

  // Parses what the buffer holds and answers every request it completes, in
  // a loop, so that pipelined requests never nest; returns when more bytes
  // are needed or the exchange goes on elsewhere.
  void process() {
    while (!closed_) {
      if (phase_ == Phase::idle) {
        if (shared_->shuttingDown) return close();
        if (buffer_.size() == 0) return waitForRequest();
        idle_ = false;
        phase_ = Phase::head;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
        parser_->body_limit(boost::none);
      }
      if (buffer_.size() == 0) return readMore();
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == http::error::need_more) return readMore();
      if (ec) {
        if (phase_ == Phase::head) return refuseHead(ec);
        return refuseBody(ec);
      }
      if (phase_ == Phase::head && parser_->is_header_done()) {
        deadline_.disarm();
        firstRequest_ = false;
        phase_ = Phase::body;
        if (!parser_->is_done() && expectsContinue()) return sendContinue();
      }
      if (parser_->is_done() && !handle()) return;
    }
  }

  bool expectsContinue() const {
    const auto& head = parser_->get();
    auto expect = head.find(http::field::expect);
    return head.version() >= 11 && expect != head.end() &&
           beast::iequals(expect->value(), "100-continue");
  }

  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->process();
                      });
  }

  void refuseHead(error_code ec) {
    deadline_.disarm();
    firstRequest_ = false;
    if (ec == http::error::header_limit) {
      keepAlive_ = false;
      refuse(plainError(http::status::request_header_fields_too_large,
                        "request header fields too large"));
      return;
    }
    if (ec == http::error::end_of_stream ||
        ec.category() != http::make_error_code(http::error::bad_method).category()) {
      return close();
    }
    keepAlive_ = false;
    refuse(plainError(http::status::bad_request, "bad request: " + ec.message()));
  }

  void refuseBody(error_code ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
        ec == http::error::partial_message) {
      return close();
    }
    keepAlive_ = false;
    refuse(plainError(http::status::bad_request, "reading request body: " + ec.message()));
  }

  // A refusal ends the connection once written, so nothing follows it here.
  void refuse(Reply reply) {
    parser_.reset();
    sendReply(std::move(reply));
  }

  // ----- answering -----

  // Routes the request. Returns true when the reply was written at once and
  // the connection takes its next request.
  bool handle() {
    auto& message = parser_->get();
    keepAlive_ = message.keep_alive();
    request_.head = std::move(message.base());
    request_.body = std::move(message.body().data);
    parser_.reset();
    headRequest_ = request_.head.method() == http::verb::head;
    Outcome outcome = routeSafely();
    if (auto* reply = std::get_if<Reply>(&outcome)) return sendReply(std::move(*reply));
    phase_ = Phase::exchange;
    watchClient();
    std::get<Deferred>(outcome).start(shared_from_this());
    return false;
  }

  Outcome routeSafely() {
    try {
      return shared_->router.route(request_);
    } catch (const std::exception& e) {
      return plainError(http::status::internal_server_error, e.what());
    }
  }

  // Writes a whole reply, at once where the socket takes it. Returns true
  // when it was written and the connection takes its next request.
  bool sendReply(Reply reply) {
    phase_ = Phase::exchange;
    keepAfterReply_ = keepAlive();
    writer_.start(std::move(reply), request_.head.version(), keepAfterReply_, headRequest_);
    if (!writeOut()) return false;
    return replyWritten();
  }

  // Sends what is left of the reply. Returns true when all of it went; false
  // when the connection closed or the rest waits for the socket (its
  // completion then carries on).
  bool writeOut() {
    switch (writer_.write(socket_)) {
      case WriteResult::allSent:
        return true;
      case WriteResult::socketFull:
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code wec) {
          if (wec) return self->close();
          if (self->writeOut() && self->replyWritten()) self->process();
        });
        return false;
      case WriteResult::failed:
        close();
        return false;
    }
    return false;
  }

  // After a whole reply went out. Returns true when the connection takes its
  // next request.
  bool replyWritten() {
    if (auto afterSent = writer_.finish()) startDelayed(std::move(*afterSent));
    return endExchange(keepAfterReply_);
  }

  void startDelayed(DelayedCall delayed) {
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), delayed.delay);
    timer->async_wait([timer, call = std::move(delayed.call)](error_code ec) {
      if (!ec) call();
    });
  }

  bool endExchange(bool keep) {
    phase_ = Phase::idle;
    headRequest_ = false;
    clientGone_ = nullptr;
    // An idle connection keeps no request and no large buffer.
    request_ = Request{};
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes && !reading_ && !watching_) {
      buffer_.shrink_to_fit();
    }
    if (!keep) {
      lingeringClose();
      return false;
    }
    return true;
  }

  void endExchangeThenGoOn(bool keep) {
    if (endExchange(keep)) process();
  }

  // ----- watching the browser during a relayed exchange -----

  // While a relayed exchange runs, a read on the connection notices the
  // browser going away. It reads into a buffer of its own, so that parsing
  // never moves the connection's buffer under a pending read; bytes it gets
  // (a pipelined request) join that buffer, and the watch then ends.
  void watchClient() {
    if (watching_ || reading_ || buffer_.size() >= kMaxHeadBytes) return;
    watching_ = true;
    watchBytes_.resize(kReadChunk);
    socket_.async_read_some(asio::buffer(watchBytes_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->watching_ = false;
                              self->onWatch(ec, n);
                            });
  }

  void onWatch(error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      if (auto gone = std::move(clientGone_)) {
        clientGone_ = nullptr;
        gone();
      }
      return close();
    }
    std::memcpy(buffer_.prepare(n).data(), watchBytes_.data(), n);
    buffer_.commit(n);
    if (lingering_) {
      buffer_.clear();
      return read(kReadChunk);
    }
    if (phase_ != Phase::exchange) process();
  }

  // ----- closing -----

  void lingeringClose() {
    if (closed_) return;
    // A shutdown does not wait for the client to finish sending.
    if (shared_->shuttingDown) return close();
    idle_ = true;
    lingering_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    armDeadline(Clock::now() + kLingerTime);
    buffer_.clear();
    read(kReadChunk);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    deadline_.disarm();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  ConnectionDeadline deadline_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Shared> shared_;
  std::list<std::weak_ptr<Session>>::iterator registration_;
  std::optional<http::request_parser<CappedBody>> parser_;
  Request request_;
  Phase phase_ = Phase::idle;
  Clock::time_point firstDeadline_;
  bool firstRequest_ = true;
  bool idle_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  bool reading_ = false;
  bool watching_ = false;
  bool headRequest_ = false;
  bool keepAlive_ = false;
  bool keepAfterReply_ = false;
  ReplyWriter writer_;
  std::string watchBytes_;
  bool chunked_ = false;
  bool bodiless_ = false;
  std::function<void()> clientGone_;
  std::optional<http::response<http::empty_body>> streamHead_;
  std::optional<http::response_serializer<http::empty_body>> streamSerializer_;
};

}  // namespace

struct HttpServer::Impl {
  Impl(std::span<asio::io_context* const> contexts, Router router)
      : pool(contexts.begin(), contexts.end()),
        acceptor(pool.front()->get_executor()),
        shared(std::make_shared<Shared>(std::move(router))),
        retryTimer(acceptor.get_executor()) {
    for (auto* context : pool) deadlines.push_back(std::make_shared<ContextDeadlines>(*context));
  }

  void accept() {
    // Each connection lives on one single-threaded context: no strand, and
    // no other thread is woken for its work.
    const std::size_t index = next++ % pool.size();
    acceptor.async_accept(*pool[index], [this, index](error_code ec, Socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors or a passing network fault: try again shortly.
        logDiagnostic("http: Accept error: " + ec.message() + "; retrying in 50ms");
        retryTimer.expires_after(kAcceptRetryDelay);
        retryTimer.async_wait([this](error_code wec) {
          if (!wec) accept();
        });
        return;
      }
      std::make_shared<Session>(std::move(socket), shared, deadlines[index])->start(Clock::now());
      accept();
    });
  }

  std::vector<asio::io_context*> pool;
  std::vector<std::shared_ptr<ContextDeadlines>> deadlines;
  std::size_t next = 0;
  tcp::acceptor acceptor;
  std::shared_ptr<Shared> shared;
  asio::steady_timer retryTimer;
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(std::span<asio::io_context* const> pool,
                                                     std::string_view address, Router router) {
  asio::io_context& io = *pool.front();
  const std::string context = "listen tcp " + std::string{address};
  auto endpoints = listenEndpoints(io, address);
  if (!endpoints) return std::unexpected(Error::wrap(context, endpoints.error()));
  error_code ec;
  server::keepBrokenPipesFromEndingTheProcess();
  auto impl = std::make_shared<Impl>(pool, std::move(router));
  for (const auto& endpoint : *endpoints) {
    auto& acceptor = impl->acceptor;
    error_code ignored;
    acceptor.close(ignored);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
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
