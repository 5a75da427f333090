// The history file on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/write_all.h"
#include "history/history_file.h"
#include "platform/replace_file.h"

namespace ovela {
namespace {

Error notOurs(const std::string& path) {
  return Error{"open " + path + ": not a file of this user's", nullptr};
}

// A file of ours has one name, this one: a second name could be another
// program's way to have us write into a file it chose.
Status checkOurs(int fd, const std::string& path, struct stat& info) {
  if (::fstat(fd, &info) != 0) return std::unexpected(Error::fromErrno("stat", path, errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
    return std::unexpected(notOurs(path));
  }
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return std::unexpected(Error::fromErrno("chmod", path, errno));
  }
  return {};
}

// So that a file just made, or renamed into place, keeps its name after a
// power loss.
Status syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::fromErrno("open", folder, errno));
  Status status;
  if (::fsync(fd) != 0) status = std::unexpected(Error::fromErrno("sync", folder, errno));
  ::close(fd);
  return status;
}

// Opens the file for appending, making it when there is none.
Result<int> openOurs(const std::string& folder, const std::string& path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    if (::fchmod(fd, 0600) != 0 || !syncFolder(folder)) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::fromErrno("create", path, err));
    }
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), kFlags);
    if (fd < 0) {
      if (errno == ELOOP) return std::unexpected(notOurs(path));
      return std::unexpected(Error::fromErrno("open", path, errno));
    }
  } else {
    return std::unexpected(Error::fromErrno("open", path, errno));
  }
  return fd;
}

Result<std::string> readAll(int fd, const std::string& path, off_t size) {
  if (size > static_cast<off_t>(kMaxHistoryFileBytes)) {
    return std::unexpected(Error{"read " + path + ": file too large", nullptr});
  }
  std::string content;
  content.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n =
        ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::fromErrno("read", path, errno));
    }
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

// The events of `content`; `torn` when its last line has no end.
void readLines(std::string_view content, WallTime keepFrom, HistoryReadBack& read, bool& torn) {
  torn = !content.empty() && content.back() != '\n';
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    auto event = parseHistoryLine(line);
    if (!event) {
      ++read.unreadable;
    } else if (event->t < keepFrom) {
      ++read.dropped;
    } else {
      read.events.push_back(*event);
    }
  }
}

// Holds the file's lock for a scope: another host of the same folder
// (started on an address of its own) may read, mend and append to it too.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Whether `path` still names the file open at `fd`: another host that
// mended the file put a new one in its place.
bool stillNamed(int fd, const std::string& path) {
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The file that `path` names, ours, open and locked: `fd` when it still is.
Status lockCurrent(const std::string& folder, const std::string& path, int& fd,
                   std::optional<FileLock>& lock) {
  for (int tries = 0; tries < 8; ++tries) {
    lock.emplace(fd);
    if (stillNamed(fd, path)) return {};
    lock.reset();
    auto reopened = openOurs(folder, path);
    if (!reopened) return std::unexpected(reopened.error());
    struct stat info {};
    if (auto ours = checkOurs(*reopened, path, info); !ours) {
      ::close(*reopened);
      return std::unexpected(ours.error());
    }
    ::close(std::exchange(fd, *reopened));
  }
  return std::unexpected(Error{"open " + path + ": replaced again and again", nullptr});
}

}  // namespace

Result<std::unique_ptr<HistoryFile>> HistoryFile::open(const std::string& folder, WallTime keepFrom,
                                                       HistoryReadBack& read) {
  const std::string path = folder + "/" + std::string{kHistoryFileName};
  auto fd = openOurs(folder, path);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  if (auto ours = checkOurs(*fd, path, info); !ours) {
    ::close(*fd);
    return std::unexpected(ours.error());
  }
  std::unique_ptr<HistoryFile> file{new HistoryFile{*fd, path, folder}};
  std::optional<FileLock> lock;
  // Once more after mending it, to read the file put in its place.
  for (int pass = 0; pass < 2; ++pass) {
    if (auto locked = lockCurrent(folder, path, file->fd_, lock); !locked) {
      return std::unexpected(locked.error());
    }
    if (::fstat(file->fd_, &info) != 0) {
      return std::unexpected(Error::fromErrno("stat", path, errno));
    }
    auto content = readAll(file->fd_, path, info.st_size);
    if (!content) return std::unexpected(content.error());
    HistoryReadBack now;
    bool torn = false;
    readLines(*content, keepFrom, now, torn);
    read.events = std::move(now.events);
    if (pass == 0) {
      read.unreadable = now.unreadable;
      read.dropped = now.dropped;
    }
    if (now.unreadable == 0 && now.dropped == 0 && !torn) return file;
    std::string kept;
    for (const auto& event : read.events) kept += historyLine(event);
    if (auto replaced = replaceFile(folder, kHistoryFileName, kept, 0600, Replace::durably);
        !replaced) {
      return std::unexpected(Error::wrap("rewriting the history", replaced.error()));
    }
    if (auto synced = syncFolder(folder); !synced) return std::unexpected(synced.error());
    read.rewritten = true;
    lock.reset();
  }
  return std::unexpected(Error{"rewriting the history: " + path + " did not read back", nullptr});
}

HistoryFile::~HistoryFile() { ::close(fd_); }

Status HistoryFile::append(std::string_view lines, bool flush) {
  std::optional<FileLock> lock;
  if (auto locked = lockCurrent(folder_, path_, fd_, lock); !locked) return locked;
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(Error::fromErrno("stat", path_, errno));
  Status status = writeAll(fd_, lines, path_);
  if (status && flush && ::fdatasync(fd_) != 0) {
    status = std::unexpected(Error::fromErrno("sync", path_, errno));
  }
  // A part written (a full disk) would join the next line: cut it off.
  if (!status && ::ftruncate(fd_, info.st_size) != 0) {
    const Error cut = Error::fromErrno("truncate", path_, errno);
    return std::unexpected(Error{status.error().message + "; " + cut.message, nullptr});
  }
  return status;
}

}  // namespace ovela
