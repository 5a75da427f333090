// Keeping a descriptor from the programs the host starts, for descriptors
// that a library opens without that mark (Asio opens and accepts its
// sockets without SOCK_CLOEXEC): close-on-exec on POSIX systems, not
// inheritable on Windows.
#pragma once

#include <cstdint>

namespace ovela {

// `handle` is a socket's or file's native handle.
void keepFromChildren(std::intptr_t handle);

}  // namespace ovela
