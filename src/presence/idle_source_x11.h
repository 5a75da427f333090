// The user's idleness on an X11 display ($DISPLAY), from the server's
// MIT-SCREEN-SAVER extension (XScreenSaverQueryInfo). The extension has no
// event for input, so the source asks, but only when an answer can change
// something: while the user is active, once at the moment the threshold
// could first be reached (the last answer's idle time tells when that is);
// while the user is away, once a second, to see the first input. It asks
// from the display's own thread (x11_display.h): a server that stops
// answering delays only the answer.
#pragma once

#include <memory>

#include "presence/idle_source.h"

namespace ovela {

// Declines when $DISPLAY is unset, in a Wayland session ($WAYLAND_DISPLAY
// set: the display is XWayland, which sees only the input to X11 windows),
// when the display does not open, does not answer within kX11OpenLimit or
// its server lacks the extension; a server that goes away is lost().
std::shared_ptr<IdleSource> openX11IdleSource(boost::asio::io_context& io, const IdleWatch& watch,
                                              IdleEvents events);

}  // namespace ovela
