// Where the host has no session or system bus (Windows, macOS): no bus
// source.
#include "quiet/quiet_monitor.h"

namespace ovela {

std::vector<QuietOpener> busQuietSources() { return {}; }

}  // namespace ovela
