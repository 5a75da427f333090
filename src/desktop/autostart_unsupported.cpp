// Windows and macOS have login starts of their own kinds, not made yet.
#include "desktop/autostart.h"

namespace ovela {

Result<bool> autostartEnabled(const EnvLookup&) {
  return std::unexpected(Error{std::string{kAutostartUnsupported}, nullptr});
}

Status setAutostart(bool, const EnvLookup&) {
  return std::unexpected(Error{std::string{kAutostartUnsupported}, nullptr});
}

}  // namespace ovela
