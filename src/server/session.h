// One connection of the server, from its accept to its close. A connection
// whose other end is not a program of the host's own user
// (platform/peer_owner.h) is closed before any of it is read, and the first
// of each run of such refusals is logged. A session reads a request, has the
// handler answer it, writes the reply and reads the next request, until the
// browser or the server ends the connection; a session that ends it first
// closes its own half and lets the browser's last bytes drain, so that its
// last reply is not lost to a reset. Everything a session does runs on the
// one thread of its context.
//
// While a route answers in parts (an event stream, the relay), the session
// keeps reading the connection (the client watch), so that it notices the
// browser leaving at once, whatever the browser sent before: bytes of the
// next requests wait until the exchange ends, up to a head's worth; more is
// dropped, and the connection then closes after the exchange, out of step.
// The watch reads into a buffer of its own, as the session may parse and
// move its buffer while the read is pending once the exchange has ended.
#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "server/capped_body.h"
#include "server/connection_deadline.h"
#include "server/http_types.h"
#include "server/reply_writer.h"
#include "server/server_socket.h"
#include "server/streamed_reply.h"

namespace ovela::server {

class Session;

// What request bodies may hold at once, across all connections: a body that
// would take more is refused with 503. A body within kReservedBodyBytes
// costs nothing of it, so that the page's saves go on while greedy clients
// hold it all; a larger one counts whole.
inline constexpr std::size_t kMaxHeldBodyBytes = 64 << 20;

// What the listener and all its sessions share: the handler, whether a
// shutdown has begun, the memory that request bodies hold, and the list of
// live sessions that a shutdown walks. A session is on the list from its
// start to its destruction; the last one to go notifies `drained`.
struct ServerShared {
  explicit ServerShared(Handler h) : handler(std::move(h)) {}
  Handler handler;
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::size_t> heldBodyBytes{0};
  std::mutex mutex;
  std::condition_variable drained;
  std::list<std::weak_ptr<Session>> sessions;
  // When the last connection of another user's program was refused (steady
  // clock, ns): the log names the first refusal of each episode.
  std::atomic<std::int64_t> lastRefusal{0};
};

class Session final : public StreamedReplyOwner, public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, std::shared_ptr<ServerShared> shared,
          std::shared_ptr<ContextDeadlines> deadlines);
  ~Session();

  // Puts the session on the shared list and starts it on its own context;
  // the first request's head limit counts from `acceptedAt`.
  void start(Clock::time_point acceptedAt);
  // Posted to every session by a shutdown: a session that waits for a
  // request or lingers closes now; a busy one closes after its exchange.
  void closeIfIdle();
  Executor executor() { return socket_.get_executor(); }

 private:
  // Where the connection is. Each state but the last says what the session
  // waits for, and what moves it on.
  enum class State {
    awaitingRequest,  // no byte of the next request yet (a shutdown closes it here)
    readingHead,      // a head has begun; while it is incomplete its deadline runs
    readingBody,      // the head is whole; while the body is read its deadline runs
    streaming,        // a route answers through a StreamedReply
    replying,         // a whole reply goes out; the next request follows
    replyingLast,     // a whole reply goes out; the connection closes after it
    lingering,        // our half is closed; the browser's bytes are dropped until it closes
    closed,
  };
  // Which read of the connection is pending, if any. The client watch of an
  // exchange that has ended serves as the next read, so this is not a part
  // of State: any state but closed may have either read pending.
  enum class PendingRead { none, buffer, watch };

  void begin(Clock::time_point acceptedAt);
  void readFirst();
  void waitForRequest();
  void readMore();
  void read(std::size_t size);
  void onBytes(error_code ec, std::size_t n);
  void onReadError(error_code ec);
  void serve();
  void beginRequest();
  std::optional<Reply> headDone();
  bool expectsContinue() const;
  void sendContinue();
  void bodyTimedOut();
  bool chargeBody();
  void releaseBody();
  void refuse(error_code ec);
  void refuseHead(error_code ec);
  void refuseBody(error_code ec);
  void refuse(Reply reply);
  void route();
  Outcome routeSafely();
  void handOver(Deferred deferred);
  void watchClient();
  void onWatch(error_code ec, std::size_t n);
  void sendReply(Reply reply, bool keep);
  void writeReply();
  void waitToWrite();
  void replySent();
  void startDelayed(DelayedCall delayed);
  void endExchange(bool keep);
  void armDeadline(Clock::time_point at);
  void lingeringClose();
  void drain(error_code ec);

  // StreamedReplyOwner: what the route's stream calls.
  Socket& socket() override { return socket_; }
  bool closed() const override { return state_ == State::closed; }
  void close() override;
  void reset() override;
  bool keepsAlive() const override;
  void answer(Reply reply) override;
  void exchangeOver(bool framingAllows) override;

  Socket socket_;
  ConnectionDeadline deadline_;
  std::shared_ptr<ServerShared> shared_;
  std::list<std::weak_ptr<Session>>::iterator registration_;
  State state_ = State::awaitingRequest;
  PendingRead pendingRead_ = PendingRead::none;
  // The first request's head limit, counted from the accept; gone once that
  // head is whole.
  std::optional<Clock::time_point> firstHeadDue_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // The request being answered, and whether it asks to keep the connection.
  Request request_;
  bool requestKeepsAlive_ = false;
  // A 100 Continue is on its way; no reply may be written meanwhile.
  bool continuing_ = false;
  // What the request's body counts against ServerShared::heldBodyBytes.
  std::size_t bodyCharge_ = 0;
  // The streamed reply of the exchange under way, told when the browser
  // leaves; what the client watch reads into; and whether the watch
  // dropped bytes, which leaves the connection out of step.
  std::weak_ptr<StreamedReply> stream_;
  std::string watchBytes_;
  bool watchDropped_ = false;
  ReplyWriter writer_;
};

}  // namespace ovela::server
