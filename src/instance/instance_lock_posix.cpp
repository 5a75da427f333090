#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "instance/host_probe.h"
#include "instance/instance_lock.h"
#include "platform/replace_file.h"

namespace ovela {
namespace {

using Clock = std::chrono::steady_clock;

// How long one question to a recorded host may take, and the pause between
// two looks while another launch holds the lock.
constexpr std::chrono::milliseconds kProbeLimit{1000};
constexpr std::chrono::milliseconds kRetryPause{20};
// A record is three short lines.
constexpr std::size_t kMaxRecordBytes = 4096;

Result<int> openLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::fromErrno("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(Error{"open " + path + ": not a regular file", nullptr});
  }
  return fd;
}

bool tryLock(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// The record in the folder, or nullopt when there is none or it is not one
// (a link, not a regular file, too long, or malformed).
std::optional<InstanceRecord> readRecord(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= off_t{kMaxRecordBytes}) {
    char chunk[kMaxRecordBytes + 1];
    ssize_t n = 0;
    while (text.size() <= kMaxRecordBytes && (n = ::read(fd, chunk, sizeof chunk)) != 0) {
      if (n < 0 && errno != EINTR) break;
      if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text.size() <= kMaxRecordBytes ? parseInstanceRecord(text) : std::nullopt;
}

// Whether a process of that id runs (one of another user counts: it exists).
bool processAlive(std::int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A TCP socket bound to 127.0.0.1:port (0: any free port) that does not
// listen; -1 when the port is taken.
int bindReservation(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

struct InstanceClaim::Impl {
  std::string folder;
  int lockFd = -1;
  // Whether this process writes the record: it holds the lock, or the
  // lock's holder never answered.
  bool owner = false;
  std::optional<InstanceRecord> last;
  int reservationFd = -1;
  std::uint16_t port = 0;

  ~Impl() {
    if (reservationFd >= 0) ::close(reservationFd);
    if (lockFd >= 0) ::close(lockFd);  // closing drops the lock
  }
};

std::string InstanceClaim::reserveListenAddress() {
  auto& impl = *impl_;
  if (impl.reservationFd < 0 && impl.owner) {
    if (impl.last) impl.reservationFd = bindReservation(impl.last->port);
    if (impl.reservationFd < 0) impl.reservationFd = bindReservation(0);
    if (impl.reservationFd >= 0) impl.port = boundPort(impl.reservationFd);
  }
  return "127.0.0.1:" + std::to_string(impl.port);
}

Status InstanceClaim::publish() {
  if (!impl_->owner || impl_->port == 0) return {};
  const auto record = loopbackRecord(::getpid(), impl_->port);
  // Quickly: start-up does not wait for the disk. Only the lock's holder
  // writes the record and needs its port, and it read it before; a launch
  // that finds no record for a moment looks again, and a record that a
  // power loss takes only costs the next host its last port.
  return replaceFile(impl_->folder, kInstanceRecordName, formatInstanceRecord(record), 0600,
                     Replace::quickly);
}

InstanceClaim claimInstance(const std::string& stateFolder, ClaimSettings settings) {
  InstanceClaim::ImplHandle impl{new InstanceClaim::Impl{},
                                 [](InstanceClaim::Impl* p) { delete p; }};
  impl->folder = stateFolder;
  auto lock = openLockFile(stateFolder + "/" + std::string{kInstanceLockName});
  if (!lock) return {std::move(impl), std::nullopt, Error::wrap("instance lock", lock.error())};
  impl->lockFd = *lock;
  if (!settings.answers) {
    settings.answers = [](const InstanceRecord& r) { return answersAsOvela(r.port, kProbeLimit); };
  }
  const std::string recordPath = stateFolder + "/" + std::string{kInstanceRecordName};
  const auto deadline = Clock::now() + settings.wait;
  for (;;) {
    const bool locked = tryLock(impl->lockFd);
    impl->last = readRecord(recordPath);
    // The lock's holder is the one running host: a launch that took it
    // finds none to hand over to, whatever answers on the record's port
    // (the record outlives its host, and its port is anyone's then).
    if (const auto last = impl->last; !locked && last && last->pid != ::getpid() &&
                                      processAlive(last->pid) && settings.answers(*last)) {
      return {std::move(impl), last->url, std::nullopt};
    }
    if (locked || Clock::now() >= deadline) {
      impl->owner = true;
      return {std::move(impl), std::nullopt, std::nullopt};
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace ovela
