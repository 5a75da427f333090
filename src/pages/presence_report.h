// What a page says of itself on POST "/api/presence": {"stream":"s7",
// "front":true}, where `stream` is the id its event stream's hello gave it
// and `front` whether the page is visible and focused. Both members are
// required, no other is taken, and the body is at most
// kMaxPresenceReportBytes. An error names the member at fault.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovela {

inline constexpr std::size_t kMaxPresenceReportBytes = 1024;

struct PresenceReport {
  std::string stream;
  bool front = false;
};

Result<PresenceReport> parsePresenceReport(std::string_view text);

// What a page asks for on POST "/api/live": {"stream":"s7"}, the id of the
// stream that is to be the live one; no other member is taken.
Result<std::string> parseLiveRequest(std::string_view text);

}  // namespace ovela
