/*
 * Builds messages that end with the text of what failed underneath.
 */
#include "base/error.h"

#include <cstring>

namespace ovela {

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string message{context};
  message += ": ";
  message += cause.message;
  return Error{std::move(message), std::make_shared<const Error>(cause)};
}

Error Error::fromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string message{op};
  // With no path the text is "op: reason", without a stray space before the colon.
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += std::strerror(errnum);
  return Error{std::move(message), nullptr};
}

}  // namespace ovela
