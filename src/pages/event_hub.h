// The pages connected to the host's event stream (GET "/api/events"): each
// gets a reply of type text/event-stream that stays open, starting with a
// `hello` event that names its stream ("s1", "s2", ...) and tells it what
// the host knows of the user:
//   {"stream":"s3","live":true,"away":false,"idle":"x11","rest":true,
//    "dnd":{"on":false,"reason":"","watched":true}}
// with "since" (ms) and "reason" after "away" while the user is away,
// "idle" the name of the host's idle source, "" for none, "rest"
// whether the host can tell when the screen cannot be seen (locked, asleep,
// blanked), the time away that counts as a break, and "dnd" whether the
// user must not be disturbed now (DndNotice). At most
// kMaxEventStreams are open at once; one more is answered 503 "too many
// event streams" as a whole reply. Nothing is sent while nothing happens.
//
// Every event is "event: NAME\ndata: ONE-LINE-JSON\n\n", each stream's
// writes one after another on its own connection's thread, in the order the
// hub took the events. A page that leaves is dropped; closeAll() ends every
// stream (after what is queued for it) and refuses new ones.
//
// One stream is the live one, the page that drives the routine: the newest
// to connect, or the one a page asked for (makeLive); when the live one
// leaves, the newest remaining one. Whenever that changes, every stream gets
// `live` {"stream":"s3"} (the new stream after its hello), so the others
// step back.
//
// The hub also keeps what each page last said of itself: whether it is in
// front of the user (visible and focused).
//
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/wall_time.h"
#include "server/http_types.h"

namespace ovela {

inline constexpr std::size_t kMaxEventStreams = 16;
// Events waiting for one stream beyond this are dropped for it: a page that
// reads nothing cannot make the host hold ever more.
inline constexpr std::size_t kMaxQueuedEvents = 256;

// The user's absence, as the host's idle detection tells it.
struct AwayNotice {
  WallTime since;
  std::string reason;  // "idle", "blank", "lock" or "sleep"
};

// Whether the user must not be disturbed, as the host's quiet sources tell
// it: `on` while some source says so, `reason` the strongest that holds
// ("dnd", "fullscreen" or "call"; "" while off), `watched` while at least
// one source is open.
struct DndNotice {
  bool on = false;
  std::string reason;
  bool watched = false;
  bool operator==(const DndNotice&) const = default;
};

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
  // Sends one event to the live stream only; false when no page is connected.
  bool sendToLive(std::string_view event, std::string_view data);

  // Makes `stream` the live one; false for no such stream. Nothing is sent
  // when it is live already.
  bool makeLive(std::string_view stream);
  // The live stream's id, or nullopt when no page is connected.
  std::optional<std::string> live() const;

  // Notes whether the page of `stream` is in front; false for no such stream.
  bool presence(std::string_view stream, bool front);
  // Whether some connected page last said it was in front.
  bool anyInFront() const;
  // Whether the live page last said it was in front.
  bool liveInFront() const;
  std::size_t connected() const;

  // What the hellos tell of the user from now on: away since when and why,
  // or not away (nullopt, the default); and the idle source's name ("" for
  // none, the default); and whether time away that counts as a break can be
  // told (false, the default). Call setAway before sending `away` or `back`: a
  // page that connects in between then hears the absence twice rather than
  // never.
  void setAway(std::optional<AwayNotice> away);
  void setIdleSource(std::string name);
  void setRestDetected(bool detected);
  // The same for do-not-disturb (off and not watched, the default).
  void setDnd(DndNotice dnd);

  // Ends every stream on its own thread and refuses new ones (at shutdown).
  void closeAll();

 private:
  struct Stream;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovela
