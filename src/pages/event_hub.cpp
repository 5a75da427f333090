/*
 * Fans events out to the connected pages as server-sent event streams and keeps one of them marked
 * as the live page. Callers change the shared state under `mu` and post each event to the executor
 * of the stream concerned, where the stream queues it and writes one piece at a time. A page that
 * connects is greeted and becomes the live one. A stream that ends takes itself off the list,
 * which may pass the live role on. Once closeAll has run, new pages are refused.
 */
#include "pages/event_hub.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pages/page_events.h"

namespace ovela {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kShuttingDown = "the host is shutting down";

using Piece = std::shared_ptr<const std::string>;

// The 16 extra bytes are the fixed text: 7 for "event: ", 7 for the newline and "data: ", 2 for
// the closing blank line. `data` has to be a single line, as a newline in it would end the field.
// The shared result lets many streams write the same bytes without copies.
Piece formatEvent(std::string_view event, std::string_view data) {
  std::string text;
  text.reserve(event.size() + data.size() + 16);
  text.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return std::make_shared<const std::string>(std::move(text));
}

http::fields streamFields() {
  http::fields fields;
  fields.set(http::field::content_type, "text/event-stream");
  fields.set(http::field::cache_control, "no-store");
  return fields;
}

Piece formatEvent(const PageEvent& event) { return formatEvent(event.name, event.data); }

}  // namespace

struct EventHub::Impl : std::enable_shared_from_this<Impl> {
  struct Entry {
    std::shared_ptr<Stream> stream;
    bool front = false;
  };

  // These two take `mu` themselves, so calling them with it held would deadlock.
  void accept(std::shared_ptr<ReplyStream> reply);
  void remove(const Stream& stream);

  // The rest is called with `mu` held. Events are handed to the streams'
  // threads under it, so that every stream takes them in one order (two
  // changes of the live page never arrive the wrong way round).
  void post(const std::shared_ptr<Stream>& stream, const Piece& piece) const;
  void postToAll(const Piece& piece, const Stream* except = nullptr) const;
  // The pointer leads into `streams`: use it only while `mu` stays held and the list is unchanged.
  Entry* find(std::string_view id);

  mutable std::mutex mu;
  // In the order the pages connected: the newest is the last.
  std::vector<Entry> streams;
  // The live stream's id; empty when none is connected.
  std::string liveId;
  // From here to `dnd` are the latest values for the hello event of the next page. Setting them
  // sends nothing to pages already connected.
  std::optional<AwayNotice> away;
  std::string idleSource;
  bool restDetected = false;
  DndNotice dnd;
  std::uint64_t lastId = 0;
  bool closed = false;
};

// One page's stream. Everything but its construction runs on the thread of
// the page's connection.
struct EventHub::Stream : std::enable_shared_from_this<Stream> {
  Stream(std::shared_ptr<ReplyStream> r, std::string i, std::weak_ptr<Impl> h)
      : reply(std::move(r)), executor(reply->executor()), id(std::move(i)), hub(std::move(h)) {}

  // Starts the stream with `first`, the events it is to get before any other.
  void start(std::vector<Piece> first) {
    // Held weakly, because the stream owns the reply: a strong pointer kept there would be a
    // cycle.
    reply->onClientGone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drop();
    });
    for (auto& piece : first) queue.push_back(std::move(piece));
    reply->writeHead(http::status::ok, streamFields(), [self = shared_from_this()](error_code ec) {
      if (ec) return self->broken();
      self->headSent = true;
      self->pump();
    });
  }

  void send(Piece piece) {
    // A full queue drops the new event and keeps the stream, so a page that reads slowly cannot
    // make it grow without bound. The piece being written no longer counts.
    if (over || ending || queue.size() >= kMaxQueuedEvents) return;
    queue.push_back(std::move(piece));
    pump();
  }

  // Takes no more events but lets the queued ones go out first; pump finishes the stream once the
  // queue is empty.
  void end() {
    if (over) return;
    ending = true;
    pump();
  }

  // Writes the next queued piece once the one before is done; the piece
  // stays alive in the completion until the write has ended.
  void pump() {
    // Several paths call this, so it returns unless the head is out and no write is running. With
    // hello and live queued, the head's completion writes hello, and hello's completion writes
    // live.
    if (over || !headSent || writing) return;
    if (queue.empty()) {
      if (ending) finish();
      return;
    }
    writing = true;
    Piece piece = queue.front();
    queue.pop_front();
    const asio::const_buffer bytes = asio::buffer(*piece);
    reply->writeBody(bytes, [self = shared_from_this(), piece](error_code ec) {
      self->writing = false;
      if (ec) return self->broken();
      self->pump();
    });
  }

  void finish() {
    // Set before the rest, so that later calls on this stream do nothing. forget takes the hub's
    // `mu`, so this must not run with it held.
    over = true;
    forget();
    reply->endBody();
  }

  // The page has gone: the connection takes no further calls.
  void drop() {
    if (over) return;
    over = true;
    queue.clear();
    forget();
  }

  // A write failed: the exchange is ended so that the connection closes.
  void broken() {
    if (over) return;
    queue.clear();
    finish();
  }

  void forget() {
    // Once the hub is gone there is no list left to leave.
    if (auto impl = hub.lock()) impl->remove(*this);
  }

  std::shared_ptr<ReplyStream> reply;
  asio::any_io_executor executor;
  const std::string id;
  std::weak_ptr<Impl> hub;
  std::deque<Piece> queue;
  bool headSent = false;
  bool writing = false;
  bool ending = false;
  bool over = false;
};

// The decision is made under the lock, but the reply is used only after it is released, since a
// stream that fails at once needs `mu` to remove itself.
void EventHub::Impl::accept(std::shared_ptr<ReplyStream> reply) {
  std::shared_ptr<Stream> stream;
  std::vector<Piece> first;
  std::string_view refusal;
  {
    std::lock_guard lock{mu};
    if (closed) {
      refusal = kShuttingDown;
    } else if (streams.size() >= kMaxEventStreams) {
      refusal = "too many event streams";
    } else {
      // Streams hold the hub weakly, so that none of them keeps it alive.
      stream = std::make_shared<Stream>(reply, "s" + std::to_string(++lastId), weak_from_this());
      streams.push_back({stream, false});
      // The newest page is the live one: the others hear so and step back.
      liveId = stream->id;
      // With s1 and s2 connected, a new s3 makes both hear that s3 is live. s3 is left out of that
      // round and gets the same piece through `first`, so that it follows its hello.
      const Piece live = formatEvent(liveEvent(liveId));
      postToAll(live, stream.get());
      first = {formatEvent(helloEvent(stream->id, true, away, idleSource, restDetected, dnd)),
               live};
    }
  }
  if (!stream) return reply->finish(plainError(http::status::service_unavailable, refusal));
  stream->start(std::move(first));
}

void EventHub::Impl::remove(const Stream& stream) {
  std::lock_guard lock{mu};
  // Nothing is found when closeAll has already taken the list. If s3 is live and leaves s1 and s2
  // behind, s2 becomes live and both are told; if s1 leaves instead, no event is sent.
  const auto removed =
      std::erase_if(streams, [&](const Entry& entry) { return entry.stream.get() == &stream; });
  if (removed == 0 || stream.id != liveId) return;
  liveId.clear();
  if (streams.empty()) return;
  liveId = streams.back().stream->id;
  postToAll(formatEvent(liveEvent(liveId)));
}

void EventHub::Impl::post(const std::shared_ptr<Stream>& stream, const Piece& piece) const {
  // asio::post never runs the handler inside this call, so no stream code runs under the caller's
  // `mu`, and the stream's unlocked fields stay on its own thread. The captured pointer keeps the
  // stream alive until then.
  asio::post(stream->executor, [stream, piece] { stream->send(piece); });
}

void EventHub::Impl::postToAll(const Piece& piece, const Stream* except) const {
  for (const auto& entry : streams) {
    if (entry.stream.get() != except) post(entry.stream, piece);
  }
}

EventHub::Impl::Entry* EventHub::Impl::find(std::string_view id) {
  for (auto& entry : streams) {
    if (entry.stream->id == id) return &entry;
  }
  return nullptr;
}

EventHub::EventHub() : impl_(std::make_shared<Impl>()) {}
EventHub::~EventHub() = default;

Outcome EventHub::connect(const Request& request) {
  // A HEAD request gets the stream's header fields only and is not counted as a connected page.
  if (request.head.method() == http::verb::head) {
    Reply reply;
    reply.fields = streamFields();
    return reply;
  }
  // The weak pointer keeps a waiting request from prolonging the hub's life; if the hub has gone
  // by then, the page gets a 503.
  return Deferred{[weak = std::weak_ptr<Impl>{impl_}](std::shared_ptr<ReplyStream> reply) {
    auto impl = weak.lock();
    if (!impl) return reply->finish(plainError(http::status::service_unavailable, kShuttingDown));
    impl->accept(std::move(reply));
  }};
}

void EventHub::broadcast(std::string_view event, std::string_view data) {
  const Piece piece = formatEvent(event, data);
  std::lock_guard lock{impl_->mu};
  impl_->postToAll(piece);
}

bool EventHub::sendToLive(std::string_view event, std::string_view data) {
  std::lock_guard lock{impl_->mu};
  const Impl::Entry* live = impl_->find(impl_->liveId);
  // An empty `liveId` matches no entry, since ids start with "s". True means that the event was
  // posted, not that the page has received it.
  if (!live) return false;
  impl_->post(live->stream, formatEvent(event, data));
  return true;
}

bool EventHub::makeLive(std::string_view stream) {
  std::lock_guard lock{impl_->mu};
  if (!impl_->find(stream)) return false;
  // Choosing the page that is already live succeeds without a second event.
  if (impl_->liveId == stream) return true;
  impl_->liveId = stream;
  impl_->postToAll(formatEvent(liveEvent(stream)));
  return true;
}

std::optional<std::string> EventHub::live() const {
  std::lock_guard lock{impl_->mu};
  if (impl_->liveId.empty()) return std::nullopt;
  return impl_->liveId;
}

bool EventHub::presence(std::string_view stream, bool front) {
  std::lock_guard lock{impl_->mu};
  Impl::Entry* entry = impl_->find(stream);
  if (!entry) return false;
  entry->front = front;
  return true;
}

bool EventHub::anyInFront() const {
  std::lock_guard lock{impl_->mu};
  return std::any_of(impl_->streams.begin(), impl_->streams.end(),
                     [](const Impl::Entry& entry) { return entry.front; });
}

bool EventHub::liveInFront() const {
  std::lock_guard lock{impl_->mu};
  const Impl::Entry* live = impl_->find(impl_->liveId);
  return live && live->front;
}

std::size_t EventHub::connected() const {
  std::lock_guard lock{impl_->mu};
  return impl_->streams.size();
}

void EventHub::setAway(std::optional<AwayNotice> away) {
  std::lock_guard lock{impl_->mu};
  impl_->away = std::move(away);
}

void EventHub::setIdleSource(std::string name) {
  std::lock_guard lock{impl_->mu};
  impl_->idleSource = std::move(name);
}

void EventHub::setRestDetected(bool detected) {
  std::lock_guard lock{impl_->mu};
  impl_->restDetected = detected;
}

void EventHub::setDnd(DndNotice dnd) {
  std::lock_guard lock{impl_->mu};
  impl_->dnd = std::move(dnd);
}

void EventHub::closeAll() {
  std::vector<Impl::Entry> streams;
  {
    std::lock_guard lock{impl_->mu};
    // Set under the same lock that empties the list, so no page can join in between and miss its
    // end. With the list empty, the streams' own removals find nothing and hand the live role to
    // nobody.
    impl_->closed = true;
    impl_->liveId.clear();
    streams.swap(impl_->streams);
  }
  for (auto& entry : streams) {
    asio::post(entry.stream->executor, [stream = entry.stream] { stream->end(); });
  }
}

}  // namespace ovela
