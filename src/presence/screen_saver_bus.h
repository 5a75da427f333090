// The screen saver's state from a service on the session bus: GNOME's
// org.gnome.ScreenSaver (gnome-shell, on X11 and on Wayland) and
// org.freedesktop.ScreenSaver (KDE Plasma and other desktops). Both answer
// GetActive and send ActiveChanged(b) when the saver (or the lock shield)
// turns on or off. A signal counts only when its sender is the unique name
// that owns the service now (Bus::matchSignal), since any client may send
// one.
#pragma once

#include <memory>

#include "presence/screen_saver_source.h"

namespace ovela {

// Decline without a session bus or when nobody owns the service's name (no
// service is started for it); a service that leaves turns the state off,
// and one that takes the name later is asked its state.
std::shared_ptr<ScreenSaverSource> openGnomeScreenSaver(boost::asio::io_context& io,
                                                        ScreenSaverEvents events);
std::shared_ptr<ScreenSaverSource> openFreedesktopScreenSaver(boost::asio::io_context& io,
                                                              ScreenSaverEvents events);

}  // namespace ovela
