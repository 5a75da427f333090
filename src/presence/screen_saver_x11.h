// The screen saver's state on an X11 display ($DISPLAY), from the server's
// MIT-SCREEN-SAVER extension: the state at the opening, then the server's
// ScreenSaverNotify events when the saver turns on or off (by its timeout,
// `xset s activate`, or the first input). The display is watched from a
// thread of its own (x11_display.h).
#pragma once

#include <memory>

#include "presence/screen_saver_source.h"

namespace ovela {

// Declines when $DISPLAY is unset, in a Wayland session (XWayland's saver
// is not the compositor's), when the display does not open, does not answer
// within kX11OpenLimit or lacks the extension; a server that goes away is
// lost().
std::shared_ptr<ScreenSaverSource> openX11ScreenSaver(boost::asio::io_context& io,
                                                      ScreenSaverEvents events);

}  // namespace ovela
