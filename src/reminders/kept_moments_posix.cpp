// The kept moments on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/replace_file.h"
#include "reminders/kept_moments.h"

namespace ovela {

Status keepMoments(const std::string& folder, std::string_view document) {
  return replaceFile(folder, kKeptMomentsName, document, 0600, Replace::durably);
}

// Each check after the open stores its outcome in one result instead of returning, so that every
// path reaches the single close.
Result<std::optional<KeptMoments>> readKeptMoments(const std::string& folder) {
  const std::string path = folder + "/" + std::string{kKeptMomentsName};
  // Read once at start-up, never through a link, never waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // No file, or no folder to hold it, just means nothing is kept. A link refused by O_NOFOLLOW
    // sets a different errno and is reported as an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(Error::fromErrno("open", path, errno));
  }
  struct stat info {};
  Result<std::optional<KeptMoments>> result = std::nullopt;
  // Asking the open descriptor rather than the path ties these checks to the very file that is
  // read, even if a rename swaps the path meanwhile.
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(Error::fromErrno("stat", path, errno));
  } else if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    result = std::unexpected(Error{"read " + path + ": not a file of this user's", nullptr});
  } else if (info.st_size > static_cast<off_t>(kMaxReminderDocumentBytes)) {
    result = std::unexpected(Error{"read " + path + ": file too large", nullptr});
  } else {
    KeptMoments kept;
    kept.keptAt = WallTime{std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds{info.st_mtim.tv_sec} +
        std::chrono::nanoseconds{info.st_mtim.tv_nsec})};
    char chunk[4096];
    // The file may grow after fstat, so the length is bounded here again: at most one chunk beyond
    // the limit is held.
    while (kept.document.size() <= kMaxReminderDocumentBytes) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        result = std::unexpected(Error::fromErrno("read", path, errno));
        break;
      }
      kept.document.append(chunk, static_cast<std::size_t>(n));
    }
    // After a failed read the result already holds the error, and the partial text is dropped.
    if (result && kept.document.size() > kMaxReminderDocumentBytes) {
      result = std::unexpected(Error{"read " + path + ": file too large", nullptr});
    } else if (result) {
      result = std::move(kept);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace ovela
