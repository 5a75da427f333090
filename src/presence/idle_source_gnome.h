// The user's idleness from GNOME's compositor (mutter, on X11 and on
// Wayland): org.gnome.Mutter.IdleMonitor on the session bus. One idle watch
// for the threshold lasts as long as the connection and fires each time the
// user has been idle that long (at once when they already are); a user
// active watch, set again after every idle, fires once at the first input.
// Both come as WatchFired signals, so nothing wakes the host while the user
// is at the computer.
#pragma once

#include <memory>

#include "presence/idle_source.h"

namespace ovela {

// Declines when there is no session bus or no idle monitor on it; a monitor
// that leaves the bus is lost().
std::shared_ptr<IdleSource> openGnomeIdleSource(boost::asio::io_context& io, const IdleWatch& watch,
                                                IdleEvents events);

}  // namespace ovela
