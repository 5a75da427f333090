// The host's lines on standard error, each prefixed with the local date and
// time as "2006/01/02 15:04:05".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovela {

std::string timestampPrefix();

// "<prefix> INFO <message> name=value ...", written in one call.
void logInfo(std::string_view message,
             const std::vector<std::pair<std::string_view, std::string_view>>& attributes);

// "<prefix> <text>": the server's own diagnostics.
void logDiagnostic(std::string_view text);

}  // namespace ovela
