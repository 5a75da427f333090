// Errors as values. An Error carries what failed and, optionally, why (its
// cause), so that callers add context the way the host's messages read:
// "creating config directory: mkdir /x: permission denied".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ovela {

struct Error {
  std::string message;
  // The underlying error whose text ends `message`, when there is one. Logs
  // and replies print `message` alone, since it already ends with the text
  // of every cause; the chain is there for a caller that must tell what
  // failed underneath without taking the text apart.
  std::shared_ptr<const Error> cause;

  // "context: cause.message", keeping `cause` attached.
  static Error wrap(std::string_view context, const Error& cause);
  // An error from a system call: "op path: strerror(errnum)".
  static Error fromErrno(std::string_view op, std::string_view path, int errnum);
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> reads badly at call sites; this is the same thing.
using Status = std::expected<void, Error>;

}  // namespace ovela
