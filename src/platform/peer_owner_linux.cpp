// The peer's owner from the kernel's socket table: one inet_diag question
// by the connection's two ends, as `ss` asks, on a netlink socket of the
// calling thread.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/peer_owner.h"

namespace ovela {

const bool kPeerOwnerKnown = true;

namespace {

using Clock = std::chrono::steady_clock;

// The kernel's TCP states (include/net/tcp_states.h) that are no socket a
// program holds: a closed connection's remains and a listener.
constexpr std::uint8_t kTimeWait = 6;
constexpr std::uint8_t kListen = 10;

// One end of a connection as inet_diag writes it: the address in network
// order in the first word (IPv4) or all four (IPv6), the port in network order.
struct End {
  std::array<std::uint32_t, 4> address{};
  std::uint16_t port = 0;
  bool operator==(const End&) const = default;
};

struct Ends {
  int family = AF_UNSPEC;
  End local, remote;
};

Result<sockaddr_storage> address(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) {
    return std::unexpected(Error::fromErrno(peer ? "getpeername" : "getsockname", "", errno));
  }
  return storage;
}

// An IPv4 peer of a dual-stack socket stands as ::ffff:a.b.c.d; its socket
// is one of IPv4.
End endOf(const sockaddr_storage& storage, bool asIpv4) {
  End end;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    end.address[0] = in.sin_addr.s_addr;
    end.port = in.sin_port;
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    if (asIpv4) {
      std::memcpy(&end.address[0], &in6.sin6_addr.s6_addr[12], 4);
    } else {
      std::memcpy(end.address.data(), in6.sin6_addr.s6_addr, 16);
    }
    end.port = in6.sin6_port;
  }
  return end;
}

bool isMappedIpv4(const sockaddr_storage& storage) {
  return storage.ss_family == AF_INET6 &&
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr);
}

Result<Ends> endsOf(int fd) {
  auto local = address(fd, false);
  if (!local) return std::unexpected(local.error());
  auto remote = address(fd, true);
  if (!remote) return std::unexpected(remote.error());
  const auto family = local->ss_family;
  if ((family != AF_INET && family != AF_INET6) || remote->ss_family != family) {
    return std::unexpected(Error{"not a TCP connection over IP", nullptr});
  }
  const bool mapped = isMappedIpv4(*local) && isMappedIpv4(*remote);
  Ends ends;
  ends.family = family == AF_INET || mapped ? AF_INET : AF_INET6;
  ends.local = endOf(*local, mapped);
  ends.remote = endOf(*remote, mapped);
  return ends;
}

// The process's one netlink socket, opened on first use and kept, so a
// check opens nothing and the host holds one descriptor for it however many
// threads serve. Nonblocking: a wait for the answer is a poll with a limit.
// Asked under diagLock: the kernel answers before the send returns, so a
// question holds the lock for microseconds.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<int> get() {
    if (fd_ >= 0) return fd_;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return std::unexpected(Error::fromErrno("socket", "NETLINK_SOCK_DIAG", errno));
    return fd_;
  }
  std::uint32_t nextSequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

DiagSocket diagSocket;
std::mutex diagLock;

struct Question {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// An end of the answer, written as `ends` are: the socket found may be an
// IPv6 one whose connection is of IPv4 (::ffff:a.b.c.d), as a browser's
// socket for [::ffff:127.0.0.1] is.
End answerEnd(const __be32 (&address)[4], __be16 port, std::uint8_t family, int asked) {
  End end{{address[0], address[1], address[2], address[3]}, port};
  if (family == AF_INET6 && asked == AF_INET && end.address[0] == 0 && end.address[1] == 0 &&
      end.address[2] == htonl(0xffff)) {
    end.address = {end.address[3], 0, 0, 0};
  }
  return end;
}

// The answer about the socket at the other end: its owner, or why there is
// none.
Status judge(const inet_diag_msg& answer, const Ends& ends) {
  const End found =
      answerEnd(answer.id.idiag_src, answer.id.idiag_sport, answer.idiag_family, ends.family);
  const End other =
      answerEnd(answer.id.idiag_dst, answer.id.idiag_dport, answer.idiag_family, ends.family);
  // A listener on the peer's port would answer for a peer that is gone.
  if (found != ends.remote || other != ends.local || answer.idiag_state == kListen) {
    return std::unexpected(Error{"no socket of this machine is at its other end", nullptr});
  }
  // A socket its program has closed counts as nobody's (the kernel gives
  // uid 0 for it).
  if (answer.idiag_state == kTimeWait || answer.idiag_inode == 0) {
    return std::unexpected(Error{"its socket is held by no program any more", nullptr});
  }
  if (answer.idiag_uid != ::geteuid()) {
    return std::unexpected(
        Error{"its socket belongs to uid " + std::to_string(answer.idiag_uid), nullptr});
  }
  return {};
}

Status ask(const Ends& ends) {
  const std::lock_guard lock{diagLock};
  auto fd = diagSocket.get();
  if (!fd) return std::unexpected(fd.error());
  Question question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = diagSocket.nextSequence();
  auto& request = question.request;
  request.sdiag_family = static_cast<std::uint8_t>(ends.family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  // The peer's socket has the connection's ends the other way round.
  std::memcpy(request.id.idiag_src, ends.remote.address.data(), sizeof request.id.idiag_src);
  std::memcpy(request.id.idiag_dst, ends.local.address.data(), sizeof request.id.idiag_dst);
  request.id.idiag_sport = ends.remote.port;
  request.id.idiag_dport = ends.local.port;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(*fd, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(Error::fromErrno("sendto", "NETLINK_SOCK_DIAG", errno));

  const auto deadline = Clock::now() + kPeerOwnerLimit;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(*fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{*fd, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) == 0) {
        return std::unexpected(Error{"the kernel did not say who holds its other end", nullptr});
      }
      continue;
    }
    if (n < 0) return std::unexpected(Error::fromErrno("recv", "NETLINK_SOCK_DIAG", errno));
    auto length = static_cast<unsigned>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      // An answer to an earlier question that ran out of time.
      if (message->nlmsg_seq != question.header.nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (error->error == -ENOENT) {
          return std::unexpected(Error{"no socket of this machine is at its other end", nullptr});
        }
        return std::unexpected(
            Error::fromErrno("asking who holds its other end", "", -error->error));
      }
      if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return judge(*static_cast<const inet_diag_msg*>(NLMSG_DATA(message)), ends);
      }
    }
  }
}

}  // namespace

Status peerIsOwnUser(int fd) {
  auto ends = endsOf(fd);
  if (!ends) return std::unexpected(ends.error());
  return ask(*ends);
}

}  // namespace ovela
