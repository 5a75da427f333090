// The state store on POSIX systems: files with modes, an advisory lock and a
// flush on the state folder, and loads answered from the last document read
// while its file is unchanged.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/log_line.h"
#include "base/write_all.h"
#include "store/local_store.h"
#include "store/local_store_platform.h"

namespace ovela {
namespace {

// mkdir -p, giving each folder it creates the mode 0700.
Status makeFolders(const std::string& path) {
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat info {};
    if (err == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return std::unexpected(Error::fromErrno("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Holds the cross-process lock on the state folder for one call.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Writes `data` to a file made for it at `path`, flushed and closed; the
// first failure is the result, and a file that was opened is closed whatever
// happened. Whatever stood at `path` before (a file left by a save that
// failed, or a link put there) goes first, and the file is made with O_EXCL
// and O_NOFOLLOW, so the write never goes through a name someone else
// prepared and the file has mode 0600 whatever the old one had. A file whose
// write failed goes too: on a full disk it would keep the disk full.
Status writeNewFileDurably(const std::string& path, std::string_view data) {
  // The removal is the first half of opening the file afresh, and fails as
  // that open would (a folder in its place: "Is a directory").
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error::fromErrno("open", path, errno));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::fromErrno("open", path, errno));
  Status status = writeAll(fd, data, path);
  if (status && ::fsync(fd) != 0) {
    status = std::unexpected(Error::fromErrno("sync", path, errno));
  }
  if (::close(fd) != 0 && status) {
    status = std::unexpected(Error::fromErrno("close", path, errno));
  }
  if (!status) ::unlink(path.c_str());
  return status;
}

// Reads to the end, or until `limit` bytes are in `content`.
Status readUpTo(int fd, std::size_t limit, const std::string& path, std::string& content) {
  char chunk[16384];
  while (content.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - content.size()));
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::fromErrno("read", path, errno));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return {};
}

// A state folder of ours that others may enter is made private, so that
// nobody else can plant a file or a link in it or read the document. One of
// another user's is not ours to change, and on a read-only file system
// nobody can plant anything.
Status makePrivate(int folderFd, const std::string& folder) {
  struct stat info {};
  if (::fstat(folderFd, &info) != 0)
    return std::unexpected(Error::fromErrno("stat", folder, errno));
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) == 0700) return {};
  if (::fchmod(folderFd, 0700) != 0 && errno != EROFS) {
    return std::unexpected(Error::fromErrno("chmod", folder, errno));
  }
  return {};
}

// What tells one state file from another, or from itself changed: a rename
// brings another inode, a write another size or change time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  bool operator==(const FileIdentity& other) const {
    auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return device == other.device && inode == other.inode && size == other.size &&
           same(modified, other.modified) && same(changed, other.changed);
  }
};

bool settledAt(const timespec& changed, const timespec& readAt) {
  const auto toDuration = [](const timespec& t) {
    return std::chrono::seconds{t.tv_sec} + std::chrono::nanoseconds{t.tv_nsec};
  };
  return toDuration(changed) + kSettleTime <= toDuration(readAt);
}

}  // namespace

struct localStore::Snapshot {
  Document document;
  FileIdentity identity;
  // Read long enough after the file's last change that a stat shows any
  // later change; until then every load reads the file again.
  bool settled = false;
  // The file read, held open so that no new file takes its inode number
  // while the snapshot names it.
  int file = -1;

  ~Snapshot() {
    if (file >= 0) ::close(file);
  }
};

localStore::localStore(std::string statePath, int folderFd)
    : path(std::move(statePath)), folderFd_(folderFd) {}

localStore::~localStore() {
  if (folderFd_ >= 0) ::close(folderFd_);
}

Result<int> openStateFolder(const std::string& folder) {
  if (auto made = makeFolders(folder); !made) return std::unexpected(made.error());
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return std::unexpected(Error::fromErrno("open", folder, errno));
  if (auto made = makePrivate(folderFd, folder); !made) {
    ::close(folderFd);
    return std::unexpected(made.error());
  }
  return folderFd;
}

Result<localStore::Document> localStore::readLocked() {
  // lstat, as the open below does not follow a link: a link put in the
  // file's place is a change.
  if (snapshot_ && snapshot_->settled) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && FileIdentity::of(info) == snapshot_->identity) {
      return snapshot_->document;
    }
  }
  snapshot_.reset();
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME, &readAt);
  // The state file is only ever one that a save renamed into place. A load
  // runs on a server thread, so it must not wait (the open of a FIFO waits
  // for a writer), follow a link put there (to /dev/zero, or to a file
  // elsewhere), or read without end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return emptyDocument();
    return std::unexpected(Error::fromErrno("open", path, errno));
  }
  auto snapshot = std::make_unique<Snapshot>();
  snapshot->file = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(Error::fromErrno("stat", path, errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(Error::fromErrno("read", path, EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(Error{"read " + path + ": not a regular file", nullptr});
  }
  std::string content;
  content.reserve(std::min(static_cast<std::size_t>(info.st_size), kMaxStateBytes + 1));
  if (auto read = readUpTo(fd, kMaxStateBytes + 1, path, content); !read) {
    return std::unexpected(read.error());
  }
  if (content.size() > kMaxStateBytes) {
    return std::unexpected(Error{
        "read " + path + ": file too large (over " + std::to_string(kMaxStateBytes) + " bytes)",
        nullptr});
  }
  snapshot->identity = FileIdentity::of(info);
  // A file edited in place while it was read is read again next time.
  snapshot->settled =
      content.size() == static_cast<std::size_t>(info.st_size) && settledAt(info.st_ctim, readAt);
  snapshot->document = std::make_shared<const std::string>(std::move(content));
  snapshot_ = std::move(snapshot);
  return snapshot_->document;
}

Status localStore::replaceFile(std::string_view document) {
  snapshot_.reset();
  FolderLock folderLock{folderFd_};
  const std::string tmpPath = path + ".tmp";
  if (auto written = writeNewFileDurably(tmpPath, document); !written) return written;
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    return std::unexpected(Error::fromErrno("rename", tmpPath + " " + path, errno));
  }
  // The rename is durable only once the folder's entry is on disk too. When
  // that flush fails the file already holds the new document, so the save
  // has happened and is answered as such; the failure is logged.
  if (::fsync(folderFd_) != 0) {
    logDiagnostic("state: " + Error::fromErrno("sync", path, errno).message);
  }
  return {};
}

}  // namespace ovela
