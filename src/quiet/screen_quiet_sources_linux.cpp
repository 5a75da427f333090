// On Linux: the Wayland compositor's window states, and the X11 window
// manager's. Each declines outside its own kind of session, so at most one
// watches.
#include "quiet/fullscreen_wayland.h"
#include "quiet/fullscreen_x11.h"
#include "quiet/quiet_source.h"

namespace ovela {

std::vector<QuietOpener> screenQuietSources() {
  return {openWaylandFullscreenSource, openX11FullscreenSource};
}

}  // namespace ovela
