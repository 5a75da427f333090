#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "log_line.h"

namespace ovela {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
// How long a closing connection may take to drain what the client still sends,
// so that the last reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds{2};
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds{50};

// A request body that keeps its first kMaxRequestBodyBytes and reads the rest
// without keeping it, so the connection stays in step with the client.
struct CappedBody {
  struct value_type {
    std::string data;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) {
        body_.data.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxRequestBodyBytes)));
      }
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      std::size_t total = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer piece = *it;
        total += piece.size();
        const std::size_t room = kMaxRequestBodyBytes - body_.data.size();
        body_.data.append(static_cast<const char*>(piece.data()), std::min(room, piece.size()));
      }
      ec = {};
      return total;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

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
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  ~Session() override {
    std::lock_guard lock{shared_->mutex};
    shared_->sessions.erase(registration_);
    if (shared_->sessions.empty()) shared_->drained.notify_all();
  }

  void start() {
    {
      std::lock_guard lock{shared_->mutex};
      registration_ = shared_->sessions.insert(shared_->sessions.end(), weak_from_this());
    }
    // The first request's head limit counts from the accept. The session's
    // own thread sets it: the listener runs on another.
    const auto deadline = std::chrono::steady_clock::now() + kHeaderTimeout;
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), deadline] {
      error_code ignored;
      self->stream_.socket().set_option(tcp::no_delay{true}, ignored);
      self->stream_.expires_at(deadline);
      self->waitForRequest();
    });
  }

  // Posted to every session by a shutdown.
  void closeIfIdle() {
    if (idle_) close();
  }

  // ReplyStream
  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void finish(Reply reply) override {
    clientGone_ = nullptr;
    if (closed_) return;
    sendReply(std::move(reply));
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
    http::async_write_header(stream_, *streamSerializer_,
                             [self = shared_from_this(), done = std::move(done)](
                                 error_code ec, std::size_t) { done(ec); });
  }

  void writeBody(asio::const_buffer data, Done done) override {
    if (closed_) return abandon(std::move(done));
    if (bodiless_) {
      // A body the status does not allow is dropped.
      return asio::post(stream_.get_executor(), [done = std::move(done)] { done({}); });
    }
    auto written = [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
      done(ec);
    };
    if (chunked_) {
      asio::async_write(stream_, http::make_chunk(data), std::move(written));
    } else {
      asio::async_write(stream_, data, std::move(written));
    }
  }

  void endBody() override {
    clientGone_ = nullptr;
    streamSerializer_.reset();
    streamHead_.reset();
    if (closed_) return;
    if (bodiless_) return finishExchange(keepAlive());
    if (!chunked_) return finishExchange(false);
    asio::async_write(stream_, http::make_chunk_last(),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->finishExchange(self->keepAlive());
                      });
  }

  void onClientGone(std::function<void()> callback) override { clientGone_ = std::move(callback); }

 private:
  bool keepAlive() const { return keepAlive_ && !shared_->shuttingDown; }

  void abandon(Done done) {
    asio::post(stream_.get_executor(),
               [done = std::move(done)] { done(asio::error::operation_aborted); });
  }

  void waitForRequest() {
    if (closed_) return;
    if (shared_->shuttingDown) return close();
    if (buffer_.size() > 0) return readHead();
    idle_ = true;
    // A watch read left from a relayed exchange serves as the wait.
    if (watching_) return;
    if (!firstRequest_) stream_.expires_never();
    stream_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onFirstBytes(ec, n); });
  }

  void onFirstBytes(error_code ec, std::size_t n) {
    idle_ = false;
    if (ec) return close();
    buffer_.commit(n);
    readHead();
  }

  void readHead() {
    idle_ = false;
    // Later requests' head limit counts from their first byte.
    if (!firstRequest_) stream_.expires_after(kHeaderTimeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser_->body_limit(boost::none);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(error_code ec) {
    firstRequest_ = false;
    if (ec) return refuseHead(ec);
    stream_.expires_never();
    if (parser_->is_done()) return handle();
    if (expectsContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue),
                               [self = shared_from_this()](error_code wec, std::size_t) {
                                 if (wec) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  bool expectsContinue() const {
    const auto& head = parser_->get();
    auto expect = head.find(http::field::expect);
    return head.version() >= 11 && expect != head.end() &&
           beast::iequals(expect->value(), "100-continue");
  }

  void refuseHead(error_code ec) {
    if (ec == http::error::header_limit) {
      keepAlive_ = false;
      return sendReply(plainError(http::status::request_header_fields_too_large,
                                  "request header fields too large"));
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec.category() != http::make_error_code(http::error::bad_method).category()) {
      return close();
    }
    keepAlive_ = false;
    sendReply(plainError(http::status::bad_request, "bad request: " + ec.message()));
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->refuseBody(ec);
                       self->handle();
                     });
  }

  void refuseBody(error_code ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
        ec == http::error::partial_message) {
      return close();
    }
    keepAlive_ = false;
    sendReply(plainError(http::status::bad_request, "reading request body: " + ec.message()));
  }

  void handle() {
    auto& message = parser_->get();
    keepAlive_ = message.keep_alive();
    request_.head = std::move(message.base());
    request_.body = std::move(message.body().data);
    parser_.reset();
    headRequest_ = request_.head.method_string() == "HEAD";
    Outcome outcome = routeSafely();
    if (auto* reply = std::get_if<Reply>(&outcome)) return sendReply(std::move(*reply));
    exchangeActive_ = true;
    watchClient();
    std::get<Deferred>(outcome).start(shared_from_this());
  }

  Outcome routeSafely() {
    try {
      return shared_->router.route(request_);
    } catch (const std::exception& e) {
      return plainError(http::status::internal_server_error, e.what());
    }
  }

  void sendReply(Reply reply) {
    exchangeActive_ = true;
    reply_ = std::move(reply);
    const bool keep = keepAlive();
    const std::string_view body = reply_.bodyView();
    auto written = [self = shared_from_this(), keep](error_code ec, std::size_t) {
      self->onWritten(ec, keep);
    };
    if (headRequest_) {
      headOnly_.emplace(reply_.status, request_.head.version());
      copyFields(reply_.fields, headOnly_->base());
      headOnly_->content_length(body.size());
      headOnly_->keep_alive(keep);
      return http::async_write(stream_, *headOnly_, std::move(written));
    }
    response_.emplace(reply_.status, request_.head.version());
    copyFields(reply_.fields, response_->base());
    response_->body() = std::span<const char>{body.data(), body.size()};
    response_->content_length(body.size());
    response_->keep_alive(keep);
    http::async_write(stream_, *response_, std::move(written));
  }

  void onWritten(error_code ec, bool keep) {
    response_.reset();
    headOnly_.reset();
    if (reply_.afterSent) startDelayed(std::move(*reply_.afterSent));
    reply_ = Reply{};
    if (ec) return close();
    finishExchange(keep);
  }

  void startDelayed(DelayedCall delayed) {
    auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), delayed.delay);
    timer->async_wait([timer, call = std::move(delayed.call)](error_code ec) {
      if (!ec) call();
    });
  }

  void finishExchange(bool keep) {
    exchangeActive_ = false;
    clientGone_ = nullptr;
    // An idle connection keeps no request and no large buffer.
    request_ = Request{};
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
    if (!keep) return lingeringClose();
    waitForRequest();
  }

  // While a relayed exchange runs, a read on the connection notices the
  // browser going away. Bytes it reads (a pipelined request) stay in the
  // buffer for the next request, and the watch then ends.
  void watchClient() {
    if (watching_ || buffer_.size() >= kMaxHeadBytes) return;
    watching_ = true;
    stream_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onWatch(ec, n); });
  }

  void onWatch(error_code ec, std::size_t n) {
    watching_ = false;
    if (ec) {
      if (auto gone = std::move(clientGone_)) {
        clientGone_ = nullptr;
        gone();
      }
      return close();
    }
    buffer_.commit(n);
    if (lingering_) {
      buffer_.clear();
      return drain();
    }
    if (!exchangeActive_ && idle_) readHead();
  }

  void lingeringClose() {
    if (closed_) return;
    // A shutdown does not wait for the client to finish sending.
    if (shared_->shuttingDown) return close();
    idle_ = true;
    lingering_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    if (watching_) return;  // the watch read ends with the client's close
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->buffer_.clear();
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Shared> shared_;
  std::list<std::weak_ptr<Session>>::iterator registration_;
  std::optional<http::request_parser<CappedBody>> parser_;
  Request request_;
  bool firstRequest_ = true;
  bool idle_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  bool headRequest_ = false;
  bool keepAlive_ = false;
  bool exchangeActive_ = false;
  Reply reply_;
  std::optional<http::response<http::span_body<const char>>> response_;
  std::optional<http::response<http::empty_body>> headOnly_;
  bool chunked_ = false;
  bool bodiless_ = false;
  bool watching_ = false;
  std::function<void()> clientGone_;
  std::optional<http::response<http::empty_body>> streamHead_;
  std::optional<http::response_serializer<http::empty_body>> streamSerializer_;
};

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

// "host:port" split as the platform writes it; the host may be bracketed.
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string{address.substr(0, colon)};
  port = std::string{address.substr(colon + 1)};
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  return true;
}

}  // namespace

struct HttpServer::Impl {
  Impl(std::span<asio::io_context* const> contexts, Router router)
      : pool(contexts.begin(), contexts.end()),
        acceptor(pool.front()->get_executor()),
        shared(std::make_shared<Shared>(std::move(router))),
        retryTimer(acceptor.get_executor()) {}

  void accept() {
    // Each connection lives on one single-threaded context: no strand, and
    // no other thread is woken for its work.
    auto& context = *pool[next++ % pool.size()];
    acceptor.async_accept(context.get_executor(), [this](error_code ec, tcp::socket socket) {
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
      std::make_shared<Session>(std::move(socket), shared)->start();
      accept();
    });
  }

  std::vector<asio::io_context*> pool;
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
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    return std::unexpected(Error{context + ": missing port in address", nullptr});
  }
  error_code ec;
  tcp::resolver resolver{io};
  auto endpoints =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::address_configured, ec);
  if (ec) return std::unexpected(Error{context + ": " + ec.message(), nullptr});
  auto impl = std::make_shared<Impl>(pool, std::move(router));
  for (const auto& entry : endpoints) {
    auto& acceptor = impl->acceptor;
    error_code ignored;
    acceptor.close(ignored);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address{true}, ignored);
    acceptor.bind(entry.endpoint(), ec);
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
