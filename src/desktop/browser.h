// Opens the user's browser on a URL: the platform's launch candidates are
// tried in order (platform.h), each found on the executable search path and
// started with the null device on all three streams (child_process.h). The
// first that starts ends the search; the child is never waited for. The
// result says whether one started; nothing else is reported.
#pragma once

#include <string_view>

// reapChildrenAutomatically, which the entry calls before the first launch.
#include "platform/child_process.h"

namespace ovela {

bool openBrowser(std::string_view url);

}  // namespace ovela
