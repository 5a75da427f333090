// The bus sources of a freedesktop.org desktop: the desktop's own
// do-not-disturb (GNOME's through the settings portal, KDE Plasma's and
// dunst's notification service), then the idle inhibitors that a call, a
// presentation or a video holds (GNOME session's, logind's).
#include "quiet/quiet_bus_property.h"
#include "quiet/quiet_monitor.h"
#include "quiet/quiet_portal.h"

namespace ovela {

std::vector<QuietOpener> busQuietSources() {
  return {openGnomeQuietSource, openKdeQuietSource, openDunstQuietSource,
          openGnomeSessionQuietSource, openLogindQuietSource};
}

}  // namespace ovela
