/*
 * Adds FD_CLOEXEC to a descriptor's existing flags; one whose flags can't be read is left alone.
 */
#include <fcntl.h>

#include "base/close_on_exec.h"

namespace ovela {

void keepFromChildren(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace ovela
