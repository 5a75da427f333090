// A full-screen window in front on a Wayland compositor ($WAYLAND_DISPLAY)
// that tells its windows' states through zwlr_foreign_toplevel_manager_v1
// (sway, Hyprland, labwc and other wlroots compositors): quiet while some
// toplevel is both activated and fullscreen. The host's own connection
// waits on the loop; there is no thread and no timer.
#pragma once

#include <memory>

#include "quiet/quiet_source.h"

namespace ovela {

// Declines when $WAYLAND_DISPLAY is unset, the compositor does not answer
// (within 3 s), or it offers no zwlr_foreign_toplevel_manager_v1 of version 2 or later
// (the first tells no fullscreen state); a compositor that goes away, or
// stops telling, is lost().
std::shared_ptr<QuietSource> openWaylandFullscreenSource(boost::asio::io_context& io,
                                                         QuietEvents events);

}  // namespace ovela
