// Where no full-screen window can be seen (no X11 or Wayland watch is built
// yet, or the system has neither): no screen source.
#include "quiet/quiet_source.h"

namespace ovela {

std::vector<QuietOpener> screenQuietSources() { return {}; }

}  // namespace ovela
