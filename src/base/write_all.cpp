#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace ovela {

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing would be tried again for ever.
    if (n <= 0) return std::unexpected(Error::fromErrno("write", path, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ovela
