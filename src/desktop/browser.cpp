/*
 * Walks the launch candidates until one starts; an empty list, like failure of all, gives false.
 */
#include "desktop/browser.h"

#include "platform/child_process.h"
#include "platform/platform.h"

namespace ovela {

bool openBrowser(std::string_view url) {
  for (const auto& candidate : launchCandidates(url)) {
    if (startDetached(candidate)) return true;
  }
  return false;
}

}  // namespace ovela
