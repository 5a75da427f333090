// Opens the user's browser on a URL: the platform's launch candidates are
// tried in order (platform.h), each found on the executable search path and
// started with the null device on all three streams. The first that starts
// ends the search; the child is never waited for. Nothing is reported.
#pragma once

#include <string_view>

namespace ovela {

void openBrowser(std::string_view url);

// Lets the system reap children that the host never waits for, so none of
// them lingers as a zombie. Called once, before any child is started.
void reapChildrenAutomatically();

}  // namespace ovela
