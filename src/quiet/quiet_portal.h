// GNOME's do-not-disturb through the settings portal on the session bus
// (org.freedesktop.portal.Desktop, interface org.freedesktop.portal.Settings),
// as every sandboxed or not application reads the desktop's settings: the
// user must not be disturbed while `show-banners` of
// org.gnome.desktop.notifications is false. The value is read with ReadOne
// (version 2 of the interface), or with Read where an older portal lacks it
// (whose value comes wrapped in one more variant), and followed through
// SettingChanged(namespace, key, value), taken from the portal's owner only.
// The portal is started by the bus when it is installed and not yet
// running, as for any application that reads a setting; the source
// declines where there is none, or where the desktop's portal does not
// know the setting (not GNOME).
#pragma once

#include <memory>

#include "quiet/quiet_source.h"

namespace ovela {

std::shared_ptr<QuietSource> openGnomeQuietSource(boost::asio::io_context& io, QuietEvents events);

}  // namespace ovela
