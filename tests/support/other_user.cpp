// The children do nothing after fork but system calls (the test process
// has threads, whose locks a child must not need).
#include "other_user.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovela::test {
namespace {

// The order matters: once `setuid` has given up root, the process may no longer change its groups.
// A failed step stops the chain, and the callers then open no socket.
bool becomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherGid) == 0 && ::setuid(kOtherUid) == 0;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Milliseconds left until `end` on the monotonic clock, at least 0.
int leftMs(const timespec& end) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and corrects the seconds: from 4.9 s to 5.1 s it is 1000 -
  // 800 = 200 ms.
  const long ms = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
  return ms > 0 ? static_cast<int>(ms) : 0;
}

timespec after(std::chrono::milliseconds limit) {
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += static_cast<time_t>(limit.count() / 1000);
  end.tv_nsec += static_cast<long>(limit.count() % 1000) * 1000000;
  // Carries into the seconds to keep `tv_nsec` below a billion: 1500 ms after 10.7 s is first 11 s
  // and 1.2 billion ns, then 12.2 s.
  if (end.tv_nsec >= 1000000000) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000;
  }
  return end;
}

void writeAllTo(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads from `fd` into `buffer` until the other end closes, `end` passes or
// `until` (when not null) has come; the count read.
std::size_t readUntil(int fd, char* buffer, std::size_t size, const timespec& end,
                      const char* until) {
  std::size_t got = 0;
  while (got < size) {
    pollfd ready{fd, POLLIN, 0};
    const int left = leftMs(end);
    // Each wait gets only the time still left, so a peer that sends byte by byte cannot extend it.
    if (left == 0 || ::poll(&ready, 1, left) <= 0) break;
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    // Looks through all that was read so far, since `until` may arrive split over two reads.
    // `memmem` takes a length, as the buffer has no terminating NUL.
    if (until && ::memmem(buffer, got, until, std::strlen(until))) break;
  }
  return got;
}

}  // namespace

std::string otherUserUnavailable() {
  if (::geteuid() != 0) {
    return "skipped: running a program as another user (nobody) needs root, and these tests "
           "run as uid " +
           std::to_string(::geteuid());
  }
  return {};
}

OtherUserExchange exchangeAsOtherUser(std::uint16_t port, std::string_view request,
                                      std::chrono::milliseconds limit) {
  OtherUserExchange result;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return result;
  const sockaddr_in address = loopback(port);
  // Taken before the fork; the monotonic clock is the same in both processes, so the child keeps
  // to the caller's deadline.
  const timespec end = after(limit);
  // Static, so the child needs no allocation after the fork; it writes to its own copy of the
  // page. Its size caps what is received at 65536 bytes.
  static char buffer[1 << 16];
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    char connected = 0;
    const int fd = becomeOtherUser() ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      connected = 1;
      // The pipe carries one flag byte, 1 or 0, and then the received bytes. The flag goes first
      // so that a connection that brings no answer still counts as connected.
      writeAllTo(pipeFds[1], &connected, 1);
      ::signal(SIGPIPE, SIG_IGN);
      writeAllTo(fd, request.data(), request.size());
      const std::size_t got = readUntil(fd, buffer, sizeof buffer, end, nullptr);
      writeAllTo(pipeFds[1], buffer, got);
    } else {
      writeAllTo(pipeFds[1], &connected, 1);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return result;
  }
  std::string text;
  char chunk[4096];
  // Reads until the child's exit closes the last write end. The parent has to close its own copy
  // before this, or the read would never return 0.
  for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // Collects the child's exit status so that no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.connected = !text.empty() && text[0] == 1;
  if (!text.empty()) result.received = text.substr(1);
  return result;
}

// Returns only after the child has reported its port or ended. The child listens before it
// reports, so a client can connect as soon as `port()` is not 0.
OtherUserServer::OtherUserServer(std::string reply, std::uint16_t port) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return;
  const sockaddr_in address = loopback(port);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pipeFds[0]);
    std::uint16_t bound = 0;
    const int on = 1;
    const int listener = becomeOtherUser() ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    sockaddr_in at{};
    socklen_t length = sizeof at;
    // Any failed step leaves `bound` at 0, which tells the parent that there is no server.
    // `getsockname` supplies the port the kernel chose when `port` is 0.
    if (listener >= 0 && ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 16) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
      bound = ntohs(at.sin_port);
    }
    writeAllTo(pipeFds[1], reinterpret_cast<const char*>(&bound), sizeof bound);
    ::close(pipeFds[1]);
    if (bound == 0) ::_exit(1);
    ::signal(SIGPIPE, SIG_IGN);
    static char buffer[1 << 16];
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      // Connections are served one after another; further clients wait in the listen queue
      // meanwhile.
      readUntil(fd, buffer, sizeof buffer, after(std::chrono::seconds{1}), "\r\n\r\n");
      writeAllTo(fd, reply.data(), reply.size());
      // Reads on until the client closes, five seconds pass or the buffer is full. Closing with
      // unread bytes would send a reset, which could cost the client the end of the reply.
      readUntil(fd, buffer, sizeof buffer, after(std::chrono::seconds{5}), nullptr);
      ::close(fd);
    }
  }
  ::close(pipeFds[1]);
  if (pid_ > 0) {
    std::uint16_t bound = 0;
    // A child that dies before it reports closes the pipe, so the read returns 0 and `port_` stays
    // 0.
    if (::read(pipeFds[0], &bound, sizeof bound) == sizeof bound) port_ = bound;
  }
  ::close(pipeFds[0]);
}

OtherUserServer::~OtherUserServer() {
  // Covers a failed pipe or fork, where `pid_` is -1: `kill` with -1 would signal every process
  // this one may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The child's loop has no exit of its own, so it is killed, then waited for; its port is free
  // once this returns.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace ovela::test
