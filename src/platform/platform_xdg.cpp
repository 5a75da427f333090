// The system's name and browser launch on Linux and the other systems with
// the freedesktop.org conventions.
#include "platform/platform.h"

namespace ovela {

std::string_view osName() {
#if defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::vector<std::vector<std::string>> launchCandidates(std::string_view url) {
  const std::string target{url};
  return {{"xdg-open", target},
          {"gio", "open", target},
          {"sensible-browser", target},
          {"x-www-browser", target}};
}

}  // namespace ovela
