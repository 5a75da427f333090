// What the host knows of the platform it was built for: the names of the
// operating system and processor (in the lower-case build names "linux",
// "darwin", "windows" and "amd64", "arm64"), the info record built from them,
// and the programs that open a URL in the user's browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovela {

// osName and launchCandidates are each platform's own, in platform_windows.cpp,
// platform_macos.cpp or platform_xdg.cpp.
std::string_view osName();
std::string_view archName();

// The info record: one line of JSON, members ordered by name, a line feed.
std::string infoRecord();

// Argument vectors to try in order, each a program and its arguments.
std::vector<std::vector<std::string>> launchCandidates(std::string_view url);

}  // namespace ovela
