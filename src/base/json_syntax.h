// The JSON test of the state store: is the text one well-formed JSON value
// by the grammar of RFC 8259? White space (space, tab, line feed, carriage
// return) may stand before and after the value. Bytes from 0x80 up inside
// strings are taken without a UTF-8 test and control characters below 0x20
// are refused there; lone surrogate escapes and numbers of any size pass.
// Nesting deeper than kMaxJsonDepth arrays or objects is refused. The scan
// is iterative, so no input can exhaust the stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovela {

inline constexpr std::size_t kMaxJsonDepth = 10000;

bool isValidJson(std::string_view text);

}  // namespace ovela
