/*
 * Copies text byte by byte into a quoted literal, escaping what could end the string or open
 * markup; bytes from 0x80 up pass unchanged.
 */
#include "base/json_writer.h"

#include <cstdio>

namespace ovela {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  char escape[8];
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace ovela
