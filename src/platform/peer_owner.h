// Whose program is at the other end of a TCP connection. Every user of the
// machine reaches the loopback address, so a connection there is the user's
// only when the socket at its other end is one that a process of the user
// made (and still holds: a socket whose program has closed it owns nothing).
// The host serves only such connections, and hands over only to a host that
// answers from one.
//
// On Linux the kernel tells: sock_diag's inet_diag finds the socket whose
// addresses and ports are the connection's, the other way round, and
// answers with its owner's uid and inode. The question goes over a netlink
// socket kept for the process; the kernel answers it before the send returns, so
// a check costs two system calls besides reading the connection's two
// addresses, and it never waits longer than kPeerOwnerLimit.
//
// Elsewhere (kPeerOwnerKnown false) the kernel offers no such answer and
// every connection passes.
#pragma once

#include <chrono>

#include "base/error.h"

namespace ovela {

extern const bool kPeerOwnerKnown;
inline constexpr auto kPeerOwnerLimit = std::chrono::milliseconds{100};

// Succeeds when the other end of the connected TCP socket `fd` is a socket
// of this machine held by a process of this process's effective user;
// otherwise says why not: "its socket belongs to uid 65534", "no socket of
// this machine is at its other end", or why the kernel could not be asked.
Status peerIsOwnUser(int fd);

}  // namespace ovela
