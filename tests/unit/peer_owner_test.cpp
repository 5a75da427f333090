// Whose program is at a connection's other end, as the kernel tells: this
// process's own connections over IPv4 and IPv6, another user's, one whose
// program has closed it, and sockets that are no TCP connection.
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "other_user.h"

namespace ovela {
namespace {

// A listening socket on a loopback address of `family`, and its port.
struct Listener {
  // Failure shows in fd alone: it stays -1 and address stays zeroed, so a test checks fd before it
  // calls port(), connect() or accept().
  explicit Listener(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large and aligned enough for either family. It starts zeroed, so the port is 0 and bind()
    // lets the system pick a free one.
    sockaddr_storage at{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(at);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      length = sizeof in6;
    }
    // The order matters: getsockname() runs after bind() and overwrites the zero port in `at` with
    // the one the system picked, which port() and connect() then rely on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), length) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      ::close(fd);
      // The descriptor is already closed here, and -1 keeps the destructor from closing that
      // number again.
      fd = -1;
      return;
    }
    address = at;
    addressLength = length;
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const {
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                     : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  // A client socket of this process connected to the listener.
  int connect() const {
    // The kernel completes the handshake into the listener's queue, so connect() returns before
    // accept() is called and one thread can do both in turn.
    const int client = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
      ::close(client);
      return -1;
    }
    return client;
  }
  // Blocks until a connection is queued, so a client must have connected already or be about to on
  // another thread.
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

  int fd = -1;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
};

// Folds both outcomes into one string, so a failed comparison prints the reason for a refusal.
std::string verdict(int fd) {
  auto own = peerIsOwnUser(fd);
  return own ? "own" : own.error().message;
}

TEST(PeerOwner, ConnectionsOfThisUsersProgramsPassFromBothEnds) {
  ASSERT_TRUE(kPeerOwnerKnown);
  for (int family : {AF_INET, AF_INET6}) {
    Listener listener{family};
    // A machine without IPv6 passes on IPv4 alone, while a failed IPv4 listener still stops the
    // test on the next line.
    if (family == AF_INET6 && listener.fd < 0) continue;  // no IPv6 loopback here
    ASSERT_GE(listener.fd, 0);
    const int client = listener.connect();
    ASSERT_GE(client, 0);
    const int served = listener.accept();
    ASSERT_GE(served, 0);
    EXPECT_EQ(verdict(served), "own") << family;
    EXPECT_EQ(verdict(client), "own") << family;
    ::close(client);
    ::close(served);
  }
}

// A client socket of IPv6 reaches an IPv4 listener through ::ffff:127.0.0.1.
TEST(PeerOwner, AnIpv4ConnectionOfAnIpv6SocketPasses) {
  Listener listener{AF_INET};
  ASSERT_GE(listener.fd, 0);
  const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(listener.port());
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  const int served = listener.accept();
  ASSERT_GE(served, 0);
  EXPECT_EQ(verdict(served), "own");
  // The client is an AF_INET6 socket with mapped addresses and the served end a plain AF_INET one,
  // so the two checks start from different families.
  EXPECT_EQ(verdict(client), "own");
  ::close(client);
  ::close(served);
}

TEST(PeerOwner, AnotherUsersConnectionIsRefusedWithItsUid) {
  if (auto why = test::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Listener listener{AF_INET};
  ASSERT_GE(listener.fd, 0);
  // The launch policy forces a thread of its own. A deferred task would not start before get(),
  // and accept() below would wait for ever.
  auto other = std::async(std::launch::async, [&] {
    return test::exchangeAsOtherUser(listener.port(), "GET / HTTP/1.1\r\n\r\n");
  });
  const int served = listener.accept();
  ASSERT_GE(served, 0);
  EXPECT_EQ(verdict(served), "its socket belongs to uid " + std::to_string(test::kOtherUid));
  ::close(served);
  // Served is closed before get() waits for the thread, so a client still reading sees the
  // connection end.
  EXPECT_TRUE(other.get().connected);
}

TEST(PeerOwner, AConnectionItsProgramHasClosedIsNobodys) {
  Listener listener{AF_INET};
  ASSERT_GE(listener.fd, 0);
  const int client = listener.connect();
  ASSERT_GE(client, 0);
  // The request is 18 bytes long: 14 of text and two line ends of 2 each.
  ASSERT_EQ(::write(client, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  ::close(client);
  // The connection was queued before the client closed it, so it can still be accepted.
  const int served = listener.accept();
  ASSERT_GE(served, 0);
  const std::string why = verdict(served);
  // Which answer comes depends on whether the kernel still keeps the closed socket's state, so
  // both are accepted.
  EXPECT_TRUE(why == "its socket is held by no program any more" ||
              why == "no socket of this machine is at its other end")
      << why;
  ::close(served);
}

TEST(PeerOwner, SocketsThatAreNoTcpConnectionAreRefused) {
  int pair[2];
  // Connected and owned by this process, so only the kind of socket can be the ground for refusal.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(verdict(pair[0]), "not a TCP connection over IP");
  ::close(pair[0]);
  ::close(pair[1]);
  Listener listener{AF_INET};
  EXPECT_NE(verdict(listener.fd), "own") << "a listener has no other end";
}

}  // namespace
}  // namespace ovela
