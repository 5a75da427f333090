// The pages connected to the host's event stream (GET "/api/events"): each
// gets a reply of type text/event-stream that stays open, starting with a
// `hello` event that names its stream ("s1", "s2", ...). At most
// kMaxEventStreams are open at once; one more is answered 503 "too many
// event streams" as a whole reply. Nothing is sent while nothing happens.
//
// Every event is "event: NAME\ndata: ONE-LINE-JSON\n\n" and goes to every
// stream, in the order sent, each stream's writes one after another on its
// own connection's thread. A page that leaves is dropped; closeAll() ends
// every stream (after what is queued for it) and refuses new ones.
//
// The hub also keeps what each page last said of itself: whether it is in
// front of the user (visible and focused).
//
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "http_types.h"

namespace ovela {

inline constexpr std::size_t kMaxEventStreams = 16;
// Events waiting for one stream beyond this are dropped for it: a page that
// reads nothing cannot make the host hold ever more.
inline constexpr std::size_t kMaxQueuedEvents = 256;

class EventHub {
 public:
  EventHub();
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // The events route: a stream for GET, the stream's head alone for HEAD.
  Outcome connect(const Request& request);

  // Sends one event to every stream; `data` is one line of JSON.
  void broadcast(std::string_view event, std::string_view data);

  // Notes whether the page of `stream` is in front; false for no such stream.
  bool presence(std::string_view stream, bool front);
  // Whether some connected page last said it was in front.
  bool anyInFront() const;
  std::size_t connected() const;

  // Ends every stream on its own thread and refuses new ones (at shutdown).
  void closeAll();

 private:
  struct Stream;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovela
