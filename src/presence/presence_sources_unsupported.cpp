// Where the user is, on a system without X11, Wayland, GNOME's idle monitor,
// a screen saver service or logind: each source declines at once, from the
// loop, and the monitor says that it cannot see time away.
#include <boost/asio/post.hpp>
#include <string>

#include "presence/idle_source_gnome.h"
#include "presence/idle_source_wayland.h"
#include "presence/idle_source_x11.h"
#include "presence/presence_logind.h"
#include "presence/screen_saver_bus.h"
#include "presence/screen_saver_x11.h"
#include "presence/x11_display.h"

namespace ovela {
namespace {

// An idle source whose only act is to end with an error. It can be shared from itself so that the
// posted call can hold it weakly.
class DeclinedSource : public IdleSourceBase, public std::enable_shared_from_this<DeclinedSource> {
 public:
  DeclinedSource(std::string_view name, const IdleWatch& watch, IdleEvents events)
      : IdleSourceBase{name, watch, std::move(events)} {}
  void decline() { end(Error{"none on this system", nullptr}); }
};

// The decline is posted, not made here, because the monitor's handler reads the name from the
// pointer this function returns. A source dropped before the loop gets to it stays silent, since
// the weak pointer no longer locks.
std::shared_ptr<IdleSource> declined(boost::asio::io_context& io, std::string_view name,
                                     const IdleWatch& watch, IdleEvents events) {
  auto source = std::make_shared<DeclinedSource>(name, watch, std::move(events));
  boost::asio::post(io, [weak = source->weak_from_this()] {
    if (auto self = weak.lock()) self->decline();
  });
  return source;
}

// The screen saver's counterpart of DeclinedSource, on its own base because the two kinds of
// source take different events.
class DeclinedScreenSaver : public ScreenSaverSourceBase,
                            public std::enable_shared_from_this<DeclinedScreenSaver> {
 public:
  DeclinedScreenSaver(std::string_view name, ScreenSaverEvents events)
      : ScreenSaverSourceBase{name, std::move(events)} {}
  void decline() { end(Error{"none on this system", nullptr}); }
};

// Works as declined() does: the caller holds the source before it ends, and dropping it cancels
// the answer. The monitor writes the result as, for example, "screen saver x11: none on this
// system".
std::shared_ptr<ScreenSaverSource> declinedScreenSaver(boost::asio::io_context& io,
                                                       std::string_view name,
                                                       ScreenSaverEvents events) {
  auto source = std::make_shared<DeclinedScreenSaver>(name, std::move(events));
  boost::asio::post(io, [weak = source->weak_from_this()] {
    if (auto self = weak.lock()) self->decline();
  });
  return source;
}

// Holds nothing: its lifetime alone tells the posted answer below whether somebody still waits for
// it.
class DeclinedWatch : public LockSleepSource {};

}  // namespace

// The names given here and below are those that tell the sources apart in the monitor's log line.
std::shared_ptr<IdleSource> openX11IdleSource(boost::asio::io_context& io, const IdleWatch& watch,
                                              IdleEvents events) {
  return declined(io, "x11", watch, std::move(events));
}

std::shared_ptr<IdleSource> openWaylandIdleSource(boost::asio::io_context& io,
                                                  const IdleWatch& watch, IdleEvents events) {
  return declined(io, "wayland", watch, std::move(events));
}

std::shared_ptr<IdleSource> openGnomeIdleSource(boost::asio::io_context& io, const IdleWatch& watch,
                                                IdleEvents events) {
  return declined(io, "gnome", watch, std::move(events));
}

std::shared_ptr<ScreenSaverSource> openGnomeScreenSaver(boost::asio::io_context& io,
                                                        ScreenSaverEvents events) {
  return declinedScreenSaver(io, "gnome", std::move(events));
}

std::shared_ptr<ScreenSaverSource> openFreedesktopScreenSaver(boost::asio::io_context& io,
                                                              ScreenSaverEvents events) {
  return declinedScreenSaver(io, "freedesktop", std::move(events));
}

std::shared_ptr<ScreenSaverSource> openX11ScreenSaver(boost::asio::io_context& io,
                                                      ScreenSaverEvents events) {
  return declinedScreenSaver(io, "x11", std::move(events));
}

std::shared_ptr<LockSleepSource> openLogindWatch(boost::asio::io_context& io,
                                                 LockSleepEvents events) {
  auto watch = std::make_shared<DeclinedWatch>();
  // The events live in the posted call and not in the watch, so the watch's end has to be checked
  // before opened runs. It must run once even here, or the monitor would wait for its third
  // outcome and never reach ready().
  boost::asio::post(io, [weak = std::weak_ptr<DeclinedWatch>{watch}, events = std::move(events)] {
    if (weak.expired()) return;
    // Both results carry the same text, which the monitor then writes once instead of twice.
    const Error none{"logind: none on this system", nullptr};
    events.opened(std::unexpected(none), std::unexpected(none));
  });
  return watch;
}

// The sources here start no thread, so there is nothing to wait for and the time limit does not
// matter.
bool X11Display::awaitThreads(std::chrono::milliseconds) { return true; }

}  // namespace ovela
