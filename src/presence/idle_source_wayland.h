// The user's idleness from the Wayland compositor ($WAYLAND_DISPLAY) through
// its ext-idle-notify-v1 global (KDE's KWin and wlroots compositors offer
// it): one idle notification for the threshold on the first seat, whose
// "idled" and "resumed" events the compositor sends. The host's own
// connection waits on the loop; there is no thread and no timer.
#pragma once

#include <memory>

#include "presence/idle_source.h"

namespace ovela {

// Declines when $WAYLAND_DISPLAY is unset, the compositor does not answer,
// or it offers no ext_idle_notifier_v1 or no seat; a compositor that goes
// away is lost().
std::shared_ptr<IdleSource> openWaylandIdleSource(boost::asio::io_context& io,
                                                  const IdleWatch& watch, IdleEvents events);

}  // namespace ovela
