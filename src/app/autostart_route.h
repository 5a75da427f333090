// The login start's routes: GET "/api/autostart" answers {"enabled":true}
// or {"enabled":false} from whether the entry exists (autostart.h); PUT
// takes exactly such a document, makes the entry so, and answers the same
// way. A body of any other shape is answered 400, a failure to read or
// change the entry 500 with its text; the entry is then as it was.
#pragma once

#include <optional>
#include <string_view>

#include "server/http_types.h"

namespace ovela {

Reply autostartState();
Reply changeAutostart(const Request& request);

// The value of `enabled` in {"enabled":true} or {"enabled":false} (white
// space allowed between the tokens), nullopt for anything else.
std::optional<bool> parseAutostartBody(std::string_view body);

inline constexpr std::string_view kAutostartBodyMessage =
    R"(autostart payload must be {"enabled":true} or {"enabled":false})";

}  // namespace ovela
