// Windows and macOS keep a host per launch and start none at login: nothing
// is kept.
#include "reminders/kept_moments.h"

namespace ovela {

Status keepMoments(const std::string&, std::string_view) { return {}; }

Result<std::optional<KeptMoments>> readKeptMoments(const std::string&) { return std::nullopt; }

}  // namespace ovela
