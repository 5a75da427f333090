// The system's name and browser launch on macOS.
#include "platform/platform.h"

namespace ovela {

std::string_view osName() { return "darwin"; }

std::vector<std::vector<std::string>> launchCandidates(std::string_view url) {
  const std::string target{url};
  return {{"open", target}};
}

}  // namespace ovela
