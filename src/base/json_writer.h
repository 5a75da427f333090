// Writing the host's JSON: the one writer of string literals, for every
// document and event the host writes by hand.
#pragma once

#include <string>
#include <string_view>

namespace ovela {

// A JSON string literal of `text`, with the escapes RFC 8259 requires and
// "<", ">" and "&" as \u003c, \u003e, \u0026, so that the text can stand in
// a page's markup.
std::string jsonString(std::string_view text);

}  // namespace ovela
