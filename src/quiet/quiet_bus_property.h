// Quiet sources that are one D-Bus property of a service, read with
// org.freedesktop.DBus.Properties.Get from the name's owner and followed
// through its PropertiesChanged signals (the value itself, or an
// invalidation, which asks again); a signal counts only when its sender
// owns the service's name now (Bus::matchSignal):
// - dunst's `paused` (org.dunstproject.cmd0 on org.freedesktop.Notifications),
// - KDE Plasma's `Inhibited` (org.freedesktop.Notifications),
// - logind's `BlockInhibited` holding "idle" (org.freedesktop.login1, on
//   the system bus),
// - GNOME session's `InhibitedActions` with the idle flag (8)
//   (org.gnome.SessionManager).
// Each declines without its bus, when nobody owns the name (the bus is
// asked to start the notification service, which many sessions start on
// demand; no other service is started), or when the owner has no such
// property (dunst has no
// `Inhibited`, Plasma no `paused`). Once open, a service that leaves makes
// the source say "not quiet"; one that takes the name later is asked
// again, and one without the property is not quiet. A lost bus connection
// ends the source.
#pragma once

#include <memory>

#include "quiet/quiet_source.h"

namespace ovela {

std::shared_ptr<QuietSource> openDunstQuietSource(boost::asio::io_context& io, QuietEvents events);
std::shared_ptr<QuietSource> openKdeQuietSource(boost::asio::io_context& io, QuietEvents events);
std::shared_ptr<QuietSource> openLogindQuietSource(boost::asio::io_context& io, QuietEvents events);
std::shared_ptr<QuietSource> openGnomeSessionQuietSource(boost::asio::io_context& io,
                                                         QuietEvents events);

}  // namespace ovela
