// Reading a JSON document of the host's protocol into a Boost.JSON value.
// The grammar is RFC 8259's, strings must be valid UTF-8 (lone surrogate
// escapes are refused), nesting is at most kMaxJsonReaderDepth deep, and an
// object may not name a member twice: a document with two values for one
// member has no single meaning, so it is refused rather than read one way.
// Errors name what was read and, for a repeated member, its place:
// "reminders document must be valid JSON: syntax error",
// "moments[2].at: given twice".
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace ovela {

inline constexpr std::size_t kMaxJsonReaderDepth = 32;

// `what` names the document in the syntax error ("reminders document").
Result<boost::json::value> readJson(std::string_view text, std::string_view what);

// A document that must be one object of at most `maxBytes`: else
// "<what> too large" or "<what> must be an object".
Result<boost::json::object> readJsonObject(std::string_view text, std::string_view what,
                                           std::size_t maxBytes);

}  // namespace ovela
