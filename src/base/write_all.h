// Writing a whole buffer to a POSIX descriptor: write() may take part of it
// (a pipe, a signal, a full disk), so the rest is written until none is left
// or a write fails. The error names `path`, "write <path>: <reason>".
#pragma once

#include <string_view>

#include "base/error.h"

namespace ovela {

Status writeAll(int fd, std::string_view data, std::string_view path);

}  // namespace ovela
