#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/write_all.h"
#include "server/static_file.h"

namespace ovela::server {
namespace {

bool fill(int fd, std::string_view head, std::span<const char> bytes) {
  return writeAll(fd, head, "static file") &&
         writeAll(fd, {bytes.data(), bytes.size()}, "static file");
}

// Whether the kernel sends the whole of `fd` (`size` bytes) with sendfile,
// as it does a file of most file systems, tried once into the null device.
bool sendsWhole(int fd, std::size_t size) {
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) return false;
  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < size) {
    const ssize_t n = ::sendfile(sink, fd, &offset, size - static_cast<std::size_t>(offset));
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
  ::close(sink);
  return static_cast<std::size_t>(offset) == size;
}

int unnamedFile(const std::string& folder, std::string_view head, std::span<const char> bytes) {
  if (folder.empty()) return -1;
  // O_EXCL: it can never be given a name. Read-only for anyone who reaches
  // it through /proc; the descriptor that wrote it goes.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0400);
  if (fd < 0) return -1;
  int readOnly = -1;
  if (fill(fd, head, bytes) && sendsWhole(fd, head.size() + bytes.size())) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    readOnly = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ::close(fd);
  return readOnly;
}

int sealedFile(std::string_view head, std::span<const char> bytes) {
  const int fd = ::memfd_create("ovela-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!fill(fd, head, bytes)) {
    ::close(fd);
    return -1;
  }
  // Sealed, the file can never differ from the bytes it stands for.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

}  // namespace

int makeStaticFile(const std::string& folder, std::string_view head, std::span<const char> bytes) {
  if (const int fd = unnamedFile(folder, head, bytes); fd >= 0) return fd;
  return sealedFile(head, bytes);
}

}  // namespace ovela::server
