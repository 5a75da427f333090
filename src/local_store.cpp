#include "local_store.h"

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "json_syntax.h"
#include "log_line.h"

#if defined(_WIN32)
#include <windows.h>

#include <functional>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#endif

namespace ovela {
namespace {

// Takes `mu`, trying for a moment before sleeping on it: a load holds it for
// one stat, which is shorter than putting a thread to sleep and waking it.
std::unique_lock<std::mutex> lockSoon(std::mutex& mu) {
  constexpr int kTries = 256;
  for (int i = 0; i < kTries; ++i) {
    if (mu.try_lock()) return std::unique_lock{mu, std::adopt_lock};
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return std::unique_lock{mu};
}

const localStore::Document& emptyDocument() {
  static const localStore::Document kEmpty = std::make_shared<const std::string>("{}");
  return kEmpty;
}

// Joins and normalises (doubled separators, "." and ".." resolved).
std::string joinPath(std::string_view dir, std::string_view name) {
  auto joined = (std::filesystem::path{dir} / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

#if !defined(_WIN32)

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

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::fromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens, writes, flushes and closes; the first failure is the result, and a
// file that was opened is closed whatever happened.
Status writeFileDurably(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::fromErrno("open", path, errno));
  Status status = writeAll(fd, data, path);
  if (status && ::fsync(fd) != 0) {
    status = std::unexpected(Error::fromErrno("sync", path, errno));
  }
  if (::close(fd) != 0 && status) {
    status = std::unexpected(Error::fromErrno("close", path, errno));
  }
  return status;
}

Status readToEnd(int fd, const std::string& path, std::string& content) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::fromErrno("read", path, errno));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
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

#else  // Windows

std::wstring widen(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

Error lastError(std::string_view op, const std::string& path) {
  const DWORD code = GetLastError();
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string message{text};
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return Error{std::string{op} + " " + path + ": " + message, nullptr};
}

Status makeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path{widen(path)}, ec);
  if (ec) return std::unexpected(Error{"mkdir " + path + ": " + ec.message(), nullptr});
  return {};
}

// Orders the calls of all host processes on one folder: a named mutex
// stands in for the folder lock, which Windows does not offer.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) {
    std::wstring name = L"Local\\ovela-state-" + std::to_wstring(std::hash<std::string>{}(path));
    mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex_) WaitForSingleObject(mutex_, INFINITE);
  }
  ~FolderLock() {
    if (!mutex_) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  HANDLE mutex_ = nullptr;
};

Result<std::string> readFile(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return *emptyDocument();
    return std::unexpected(lastError("open", path));
  }
  std::string content;
  char chunk[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
      Error error = lastError("read", path);
      CloseHandle(file);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    content.append(chunk, n);
  }
  CloseHandle(file);
  return content;
}

Status writeFileDurably(const std::string& path, std::string_view data) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(lastError("open", path));
  Status status;
  while (status && !data.empty()) {
    DWORD n = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!WriteFile(file, data.data(), piece, &n, nullptr))
      status = std::unexpected(lastError("write", path));
    data.remove_prefix(n);
  }
  if (status && !FlushFileBuffers(file)) status = std::unexpected(lastError("sync", path));
  if (!CloseHandle(file) && status) status = std::unexpected(lastError("close", path));
  return status;
}

#endif

}  // namespace

struct localStore::Snapshot {
  Document document;
#if !defined(_WIN32)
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
#endif
};

localStore::localStore(std::string statePath, int folderFd)
    : path(std::move(statePath)), folderFd_(folderFd) {}

localStore::~localStore() {
#if !defined(_WIN32)
  if (folderFd_ >= 0) ::close(folderFd_);
#endif
}

Result<std::unique_ptr<localStore>> newLocalStore(const EnvLookup& env) {
  auto configDir = userConfigDir(env);
  if (!configDir)
    return std::unexpected(Error::wrap("resolving user config directory", configDir.error()));
  const std::string folder = joinPath(*configDir, "Ovela");
  if (auto made = makeFolders(folder); !made) {
    return std::unexpected(Error::wrap("creating config directory", made.error()));
  }
  int folderFd = -1;
#if !defined(_WIN32)
  folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    return std::unexpected(
        Error::wrap("creating config directory", Error::fromErrno("open", folder, errno)));
  }
#endif
  return std::unique_ptr<localStore>(new localStore(joinPath(folder, "state.json"), folderFd));
}

Result<localStore::Document> localStore::load() {
  auto lock = lockSoon(mu);
#if !defined(_WIN32)
  if (snapshot_ && snapshot_->settled) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && FileIdentity::of(info) == snapshot_->identity) {
      return snapshot_->document;
    }
  }
  snapshot_.reset();
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME, &readAt);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return emptyDocument();
    return std::unexpected(Error::fromErrno("open", path, errno));
  }
  auto snapshot = std::make_unique<Snapshot>();
  snapshot->file = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(Error::fromErrno("stat", path, errno));
  std::string content;
  if (S_ISREG(info.st_mode)) content.reserve(static_cast<std::size_t>(info.st_size));
  if (auto read = readToEnd(fd, path, content); !read) return std::unexpected(read.error());
  snapshot->identity = FileIdentity::of(info);
  // A file edited in place while it was read is read again next time.
  snapshot->settled = S_ISREG(info.st_mode) &&
                      content.size() == static_cast<std::size_t>(info.st_size) &&
                      settledAt(info.st_ctim, readAt);
  snapshot->document = std::make_shared<const std::string>(std::move(content));
  snapshot_ = std::move(snapshot);
  return snapshot_->document;
#else
  // Reads every time, under the folder lock as before: a replacing move by
  // another process may fail while this one has the file open.
  FolderLock folderLock{path};
  auto content = readFile(path);
  if (!content) return std::unexpected(std::move(content.error()));
  return std::make_shared<const std::string>(std::move(*content));
#endif
}

Status localStore::save(std::string_view document) {
  // Tested before the lock: a refused document never waits for the disk.
  if (!isValidJson(document))
    return std::unexpected(Error{std::string{kInvalidJsonMessage}, nullptr});
  std::lock_guard lock{mu};
  snapshot_.reset();
  return replaceFile(document);
}

Status localStore::replaceFile(std::string_view document) {
#if !defined(_WIN32)
  FolderLock folderLock{folderFd_};
  const std::string tmpPath = path + ".tmp";
  if (auto written = writeFileDurably(tmpPath, document); !written) return written;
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
#else
  FolderLock folderLock{path};
  const std::string tmpPath = path + ".tmp";
  if (auto written = writeFileDurably(tmpPath, document); !written) return written;
  // Write-through makes the replacing move durable before it returns.
  if (!MoveFileExW(widen(tmpPath).c_str(), widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(lastError("rename", tmpPath + " " + path));
  }
  return {};
#endif
}

}  // namespace ovela
