// A full-screen window in front on an X11 display ($DISPLAY), as an EWMH
// window manager tells it: quiet while the window that the root's
// `_NET_ACTIVE_WINDOW` names has `_NET_WM_STATE_FULLSCREEN` in its
// `_NET_WM_STATE`. Nothing is polled: the root's and the active window's
// property changes are followed (the watch on a window moves with the
// active window), and a window that is destroyed meanwhile only reads as
// not full screen. Every Xlib call happens on the display's own thread
// (presence/x11_display.h): a server that stops answering holds only it.
#pragma once

#include <memory>

#include "quiet/quiet_source.h"

namespace ovela {

// Declines when $DISPLAY is unset, in a Wayland session ($WAYLAND_DISPLAY
// set: XWayland's window manager names only X11 windows, so a stale
// active window could hold breaks while a Wayland window is in front),
// when the display does not open or answer within kX11OpenLimit, or when
// no EWMH window manager runs there (no `_NET_SUPPORTING_WM_CHECK` on the
// root that names a live window naming itself); a server that goes away is
// lost().
std::shared_ptr<QuietSource> openX11FullscreenSource(boost::asio::io_context& io,
                                                     QuietEvents events);

}  // namespace ovela
