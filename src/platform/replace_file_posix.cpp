#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/replace_file.h"

namespace ovela {
namespace {

// Writes, flushes when durably, and closes `fd`; the first failure is the result.
Status fillAndClose(int fd, std::string_view content, unsigned mode, Replace how,
                    const std::string& path) {
  Status status;
  while (status && !content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n >= 0) {
      content.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      status = std::unexpected(Error::fromErrno("write", path, errno));
    }
  }
  // fchmod: the mode asked for exactly, whatever the process's umask.
  if (status && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    status = std::unexpected(Error::fromErrno("chmod", path, errno));
  }
  if (status && how == Replace::durably && ::fsync(fd) != 0)
    status = std::unexpected(Error::fromErrno("sync", path, errno));
  if (::close(fd) != 0 && status) status = std::unexpected(Error::fromErrno("close", path, errno));
  return status;
}

}  // namespace

Status replaceFile(const std::string& folder, std::string_view name, std::string_view content,
                   unsigned mode, Replace how) {
  const std::string path = folder + "/" + std::string{name};
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  // A temporary left by an earlier process of the same id is this
  // process's to remove; O_EXCL then refuses anything that appears there.
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::fromErrno("open", temporary, errno));
  Status status = fillAndClose(fd, content, mode, how, temporary);
  if (status && how == Replace::quickly) ::unlink(path.c_str());
  if (status && ::rename(temporary.c_str(), path.c_str()) != 0) {
    status = std::unexpected(Error::fromErrno("rename", path, errno));
  }
  if (!status) ::unlink(temporary.c_str());
  return status;
}

}  // namespace ovela
