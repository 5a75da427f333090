// One request's way through a session, in the order of this file:
//
//   start, begin         the accepted socket is set up on its own thread
//   readFirst, read      bytes arrive (onBytes); the head's deadline runs
//                        only while a head is incomplete
//   serve                the loop: parse the head and the body, and once the
//                        request is whole, route it
//   route                the handler answers with a whole Reply, or with a
//                        Deferred that takes the exchange over
//   sendReply            the reply writer writes the reply, waiting for the
//                        socket only when it is full (replySent), or
//   handOver             the route answers through a StreamedReply, which
//                        ends with exchangeOver
//   endExchange          the connection takes its next request, back in
//                        serve, or closes gracefully (lingeringClose)
//
// serve handles every request the buffer holds in one loop, so pipelined
// requests never nest. What ends a wait (a read, a writable socket, the end
// of a stream) changes the state and calls serve again, which goes on from
// whatever the state is.
#include "server/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "base/log_line.h"
#include "platform/peer_owner.h"
#include "server/http_server.h"
#include "server/listen_address.h"
#include "server/request_guard.h"

namespace ovela::server {

namespace {

constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
// How long a closing connection may take to drain what the client still sends,
// so that the last reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds{2};
// Refusals less than this apart are one episode, logged once: a program
// that tries again and again does not fill the log.
constexpr auto kRefusalEpisodeGap = std::chrono::minutes{1};

void noteRefusal(ServerShared& shared, const Socket& socket, const Error& why) {
  const std::int64_t now = Clock::now().time_since_epoch().count();
  const std::int64_t last = shared.lastRefusal.exchange(now);
  if (last != 0 && now - last < std::chrono::nanoseconds{kRefusalEpisodeGap}.count()) return;
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  logDiagnostic("http: refused a connection from " +
                (ec ? "an unknown address" : formatEndpoint(peer)) +
                ", which is not this user's: " + why.message +
                " (more within a minute of each other go unlogged)");
}

}  // namespace

Session::Session(Socket socket, std::shared_ptr<ServerShared> shared,
                 std::shared_ptr<ContextDeadlines> deadlines)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor(), std::move(deadlines)),
      shared_(std::move(shared)) {}

Session::~Session() {
  releaseBody();
  std::lock_guard lock{shared_->mutex};
  shared_->sessions.erase(registration_);
  if (shared_->sessions.empty()) shared_->drained.notify_all();
}

// ----- from the accept to the first bytes -----

void Session::start(Clock::time_point acceptedAt) {
  {
    std::lock_guard lock{shared_->mutex};
    registration_ = shared_->sessions.insert(shared_->sessions.end(), weak_from_this());
  }
  // The session's own thread starts it: the listener runs on another.
  asio::dispatch(socket_.get_executor(),
                 [self = shared_from_this(), acceptedAt] { self->begin(acceptedAt); });
}

void Session::begin(Clock::time_point acceptedAt) {
  // Accepted while a shutdown took its list of sessions: it was not on that
  // list, so it closes here as the idle ones there do.
  if (shared_->shuttingDown) return close();
  // Every local user reaches the loopback address: only the user's own
  // programs are served, and nothing of another's is read.
  if (auto own = peerIsOwnUser(socket_.native_handle()); !own) {
    noteRefusal(*shared_, socket_, own.error());
    return close();
  }
  error_code ec;
  socket_.set_option(tcp::no_delay{true}, ec);
  // Writes and the first read are tried at once and wait only when the
  // socket is not ready; a socket that would block them is not served.
  socket_.non_blocking(true, ec);
  if (ec) return close();
  firstHeadDue_ = acceptedAt + kHeaderTimeout;
  readFirst();
}

// Most clients send their first request with the connection: a read that
// finds it needs no timer.
void Session::readFirst() {
  error_code ec;
  const std::size_t n = socket_.read_some(buffer_.prepare(kReadChunk), ec);
  if (ec == asio::error::would_block) return waitForRequest();
  onBytes(ec, n);
}

// ----- reading -----

void Session::waitForRequest() {
  // The first request's head limit counts from the accept, before its first
  // byte; a later request may keep the connection idle without limit.
  if (firstHeadDue_ && !deadline_.armed()) armDeadline(*firstHeadDue_);
  read(kReadChunk);
}

void Session::readMore() {
  if (state_ == State::readingHead && !deadline_.armed()) {
    // Later requests' head limit counts from their first byte.
    armDeadline(firstHeadDue_.value_or(Clock::now() + kHeaderTimeout));
  }
  read(state_ == State::readingBody ? kBodyChunk : kReadChunk);
}

void Session::read(std::size_t size) {
  // A watch read still pending serves as this read.
  if (pendingRead_ != PendingRead::none) return;
  pendingRead_ = PendingRead::buffer;
  socket_.async_read_some(buffer_.prepare(size),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->pendingRead_ = PendingRead::none;
                            self->onBytes(ec, n);
                          });
}

void Session::onBytes(error_code ec, std::size_t n) {
  if (state_ == State::closed) return;
  if (!ec) buffer_.commit(n);
  if (state_ == State::lingering) return drain(ec);
  if (ec) return onReadError(ec);
  serve();
}

void Session::onReadError(error_code ec) {
  // A client that ends its half of the connection inside a head gets an
  // answer; inside a body or between requests it is simply closed.
  if (ec == asio::error::eof && state_ == State::readingHead && parser_->got_some()) {
    error_code parseError;
    parser_->put_eof(parseError);
    return refuseHead(parseError ? parseError : http::error::partial_message);
  }
  close();
}

// ----- the loop: parse, then route -----

void Session::serve() {
  for (;;) {
    switch (state_) {
      case State::awaitingRequest:
        if (shared_->shuttingDown) return close();
        if (buffer_.size() == 0) return waitForRequest();
        beginRequest();
        break;
      case State::readingHead:
      case State::readingBody: {
        if (buffer_.size() == 0) return readMore();
        error_code ec;
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (state_ == State::readingBody && !chargeBody()) {
          return refuse(
              plainError(http::status::service_unavailable, "too many request bodies at once"));
        }
        if (ec == http::error::need_more) {
          if (chunkFramingOverflows(*parser_, buffer_.size())) {
            return refuse(plainError(http::status::bad_request, kChunkFramingTooLong));
          }
          return readMore();
        }
        if (ec) return refuse(ec);
        if (state_ == State::readingHead && parser_->is_header_done()) {
          if (auto refusal = headDone()) return refuse(std::move(*refusal));
          if (!parser_->is_done() && expectsContinue()) {
            // Only a request that may be served is asked for its body: a
            // foreign Host or another site gets its refusal instead.
            if (auto refusal = refuseForeignRequest(parser_->get().base())) {
              return refuse(std::move(*refusal));
            }
            return sendContinue();
          }
        }
        if (parser_->is_done()) route();
        break;
      }
      default:
        // A stream, a full socket or the linger holds the connection; what
        // ends the wait calls serve again.
        return;
    }
  }
}

void Session::beginRequest() {
  state_ = State::readingHead;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  parser_->body_limit(boost::none);
}

// The head is whole: its deadline ends, and a head whose framing leaves its
// body's end unknown is refused before any of the body is read.
std::optional<Reply> Session::headDone() {
  deadline_.disarm();
  firstHeadDue_.reset();
  state_ = State::readingBody;
  if (auto fault = transferCodingFault(*parser_)) {
    return plainError(http::status::bad_request, *fault);
  }
  if (!parser_->is_done()) {
    deadline_.arm(Clock::now() + kBodyTimeout,
                  [self = shared_from_this()] { self->bodyTimedOut(); });
  }
  return std::nullopt;
}

bool Session::expectsContinue() const {
  const auto& head = parser_->get();
  auto expect = head.find(http::field::expect);
  return head.version() >= 11 && expect != head.end() &&
         boost::beast::iequals(expect->value(), "100-continue");
}

void Session::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  continuing_ = true;
  asio::async_write(socket_, asio::buffer(kContinue),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->continuing_ = false;
                      if (ec) return self->close();
                      self->serve();
                    });
}

// The body as it has grown counts against what all bodies may hold at once;
// false when that would be exceeded. Its growth is counted once made, so
// the bound is passed at most by one step of one body per thread.
bool Session::chargeBody() {
  const std::size_t capacity = parser_->get().body().data.capacity();
  const std::size_t charge = capacity > kReservedBodyBytes ? capacity : 0;
  if (charge <= bodyCharge_) return true;
  const std::size_t more = charge - bodyCharge_;
  auto& held = shared_->heldBodyBytes;
  std::size_t now = held.load(std::memory_order_relaxed);
  do {
    if (now + more > kMaxHeldBodyBytes) return false;
  } while (!held.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
  bodyCharge_ = charge;
  return true;
}

void Session::releaseBody() {
  shared_->heldBodyBytes.fetch_sub(bodyCharge_, std::memory_order_relaxed);
  bodyCharge_ = 0;
}

// A read may be pending: the refusal goes out beside it, and the
// connection lingers once it has.
void Session::bodyTimedOut() {
  if (state_ != State::readingBody || continuing_) return close();
  refuse(plainError(http::status::request_timeout, "request body not complete within 30 s"));
}

void Session::route() {
  deadline_.disarm();
  auto& message = parser_->get();
  requestKeepsAlive_ = message.keep_alive();
  request_.head = std::move(message.base());
  request_.body = std::move(message.body().data);
  request_.bodyCut = message.body().cut;
  parser_.reset();
  Outcome outcome = routeSafely();
  if (auto* reply = std::get_if<Reply>(&outcome)) return sendReply(std::move(*reply), keepsAlive());
  handOver(std::get<Deferred>(std::move(outcome)));
}

Outcome Session::routeSafely() {
  try {
    return shared_->handler(request_);
  } catch (const std::exception& e) {
    return plainError(http::status::internal_server_error, e.what());
  }
}

bool Session::keepsAlive() const {
  return requestKeepsAlive_ && !watchDropped_ && !shared_->shuttingDown;
}

// ----- a whole reply -----

void Session::sendReply(Reply reply, bool keep) {
  state_ = keep ? State::replying : State::replyingLast;
  const bool headOnly = request_.head.method() == http::verb::head;
  writer_.start(std::move(reply), request_.head.version(), keep, headOnly);
  writeReply();
}

void Session::writeReply() {
  switch (writer_.write(socket_)) {
    case WriteResult::allSent:
      return replySent();
    case WriteResult::socketFull:
      return waitToWrite();
    case WriteResult::failed:
      return close();
  }
}

void Session::waitToWrite() {
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
    if (ec) return self->close();
    self->writeReply();
    self->serve();
  });
}

void Session::replySent() {
  if (auto afterSent = writer_.finish()) startDelayed(std::move(*afterSent));
  endExchange(state_ == State::replying);
}

void Session::startDelayed(DelayedCall delayed) {
  auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), delayed.delay);
  timer->async_wait([timer, call = std::move(delayed.call)](error_code ec) {
    if (!ec) call();
  });
}

// The exchange is over: the connection waits for its next request, which
// serve then reads, or closes gracefully.
void Session::endExchange(bool keep) {
  // An idle connection keeps no request and no large buffer.
  request_ = Request{};
  stream_.reset();
  releaseBody();
  if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes &&
      pendingRead_ == PendingRead::none) {
    buffer_.shrink_to_fit();
  }
  if (!keep) return lingeringClose();
  state_ = State::awaitingRequest;
}

// ----- a streamed reply -----

void Session::handOver(Deferred deferred) {
  state_ = State::streaming;
  auto stream = std::make_shared<StreamedReply>(shared_from_this(), request_.head.version());
  stream_ = stream;
  // A read still pending (the watch of an exchange before) goes on as this
  // exchange's watch: two reads of one socket would race.
  if (pendingRead_ == PendingRead::none) watchClient();
  deferred.start(std::move(stream));
}

void Session::watchClient() {
  pendingRead_ = PendingRead::watch;
  watchBytes_.resize(kReadChunk);
  socket_.async_read_some(
      asio::buffer(watchBytes_),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->onWatch(ec, n); });
}

void Session::onWatch(error_code ec, std::size_t n) {
  pendingRead_ = PendingRead::none;
  if (state_ == State::closed) return;
  if (state_ == State::lingering) return drain(ec);
  if (ec) {
    // The route hears first, so that it stops before the connection goes.
    if (auto stream = stream_.lock(); stream && state_ == State::streaming) stream->clientGone();
    return close();
  }
  const bool streaming = state_ == State::streaming;
  if (streaming && buffer_.size() + n > kMaxHeadBytes) {
    watchDropped_ = true;
  } else {
    std::memcpy(buffer_.prepare(n).data(), watchBytes_.data(), n);
    buffer_.commit(n);
  }
  // Reading on while the route answers is what notices the browser leave.
  if (streaming) return watchClient();
  serve();
}

void Session::answer(Reply reply) {
  if (state_ == State::closed) return;
  sendReply(std::move(reply), keepsAlive());
  serve();
}

void Session::exchangeOver(bool framingAllows) {
  if (state_ == State::closed) return;
  endExchange(framingAllows && keepsAlive());
  serve();
}

// ----- refusals -----

void Session::refuse(error_code ec) {
  if (state_ == State::readingHead) return refuseHead(ec);
  refuseBody(ec);
}

void Session::refuseHead(error_code ec) {
  deadline_.disarm();
  firstHeadDue_.reset();
  if (ec == http::error::header_limit) {
    return refuse(plainError(http::status::request_header_fields_too_large,
                             "request header fields too large"));
  }
  if (ec == http::error::end_of_stream ||
      ec.category() != http::make_error_code(http::error::bad_method).category()) {
    return close();
  }
  refuse(plainError(http::status::bad_request, "bad request: " + ec.message()));
}

void Session::refuseBody(error_code ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::partial_message) {
    return close();
  }
  refuse(plainError(http::status::bad_request, "reading request body: " + ec.message()));
}

// A refused request leaves the connection out of step: it closes after the
// refusal, which answers the request's version and method when its head is
// known.
void Session::refuse(Reply reply) {
  deadline_.disarm();
  if (parser_ && parser_->is_header_done()) request_.head = std::move(parser_->get().base());
  parser_.reset();
  releaseBody();
  sendReply(std::move(reply), false);
}

// ----- the deadline and closing -----

void Session::armDeadline(Clock::time_point at) {
  deadline_.arm(at, [self = shared_from_this()] { self->close(); });
}

void Session::lingeringClose() {
  if (state_ == State::closed) return;
  // A shutdown does not wait for the client to finish sending.
  if (shared_->shuttingDown) return close();
  state_ = State::lingering;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  armDeadline(Clock::now() + kLingerTime);
  buffer_.clear();
  read(kReadChunk);
}

// While lingering, what the browser still sends is dropped; its close, or
// the deadline, ends the connection.
void Session::drain(error_code ec) {
  buffer_.clear();
  if (ec) return close();
  read(kReadChunk);
}

void Session::closeIfIdle() {
  if (state_ == State::awaitingRequest || state_ == State::lingering) close();
}

void Session::close() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  deadline_.disarm();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// No shutdown first: its end of stream would reach the browser before the
// reset, and could end a body framed by the close as if it were whole.
void Session::reset() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  deadline_.disarm();
  error_code ignored;
  socket_.set_option(asio::socket_base::linger{true, 0}, ignored);
  socket_.close(ignored);
}

}  // namespace ovela::server
