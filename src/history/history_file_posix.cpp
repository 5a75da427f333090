// The history file on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
Result<int> openOurs(const std::string& folder, const std::string& path, bool& made) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  made = false;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    made = true;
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

}  // namespace

Result<std::unique_ptr<HistoryFile>> HistoryFile::open(const std::string& folder, WallTime keepFrom,
                                                       HistoryReadBack& read) {
  const std::string path = folder + "/" + std::string{kHistoryFileName};
  bool made = false;
  auto fd = openOurs(folder, path, made);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  if (auto ours = checkOurs(*fd, path, info); !ours) {
    ::close(*fd);
    return std::unexpected(ours.error());
  }
  auto content = readAll(*fd, path, info.st_size);
  if (!content) {
    ::close(*fd);
    return std::unexpected(content.error());
  }
  bool torn = false;
  readLines(*content, keepFrom, read, torn);
  if (read.unreadable == 0 && read.dropped == 0 && !torn) {
    return std::unique_ptr<HistoryFile>{
        new HistoryFile{*fd, path, static_cast<long long>(content->size())}};
  }
  ::close(*fd);
  std::string kept;
  for (const auto& event : read.events) kept += historyLine(event);
  if (auto replaced = replaceFile(folder, kHistoryFileName, kept, 0600, Replace::durably);
      !replaced) {
    return std::unexpected(Error::wrap("rewriting the history", replaced.error()));
  }
  if (auto synced = syncFolder(folder); !synced) return std::unexpected(synced.error());
  read.rewritten = true;
  auto reopened = openOurs(folder, path, made);
  if (!reopened) return std::unexpected(reopened.error());
  if (auto ours = checkOurs(*reopened, path, info); !ours) {
    ::close(*reopened);
    return std::unexpected(ours.error());
  }
  return std::unique_ptr<HistoryFile>{
      new HistoryFile{*reopened, path, static_cast<long long>(info.st_size)}};
}

HistoryFile::~HistoryFile() { ::close(fd_); }

Status HistoryFile::append(std::string_view lines) {
  Status status = writeAll(fd_, lines, path_);
  if (status && ::fdatasync(fd_) != 0) {
    status = std::unexpected(Error::fromErrno("sync", path_, errno));
  }
  if (status) {
    size_ += static_cast<long long>(lines.size());
    return status;
  }
  // A part written (a full disk) would join the next line: cut it off.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    const Error cut = Error::fromErrno("truncate", path_, errno);
    return std::unexpected(Error{status.error().message + "; " + cut.message, nullptr});
  }
  return status;
}

}  // namespace ovela
