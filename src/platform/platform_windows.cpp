// The system's name and browser launch on Windows.
#include "platform/platform.h"

namespace ovela {

std::string_view osName() { return "windows"; }

std::vector<std::vector<std::string>> launchCandidates(std::string_view url) {
  const std::string target{url};
  // The empty argument is the window title that `start` takes first.
  return {{"cmd", "/c", "start", "", target}};
}

}  // namespace ovela
