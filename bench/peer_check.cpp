// What the owner check of a new connection costs (peer_owner.h): a
// loopback connection of this process, and the check of its accepted end
// done `count` times in a row, in rounds; prints the CPU time of one check
// in each round, in microseconds, one per line.
//
// peer_check [ROUNDS [COUNT]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/peer_owner.h"

namespace {

double threadCpuUs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    std::perror("peer_check: listen");
    return 1;
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("peer_check: connect");
    return 1;
  }
  const int served = ::accept(listener, nullptr, nullptr);
  if (auto own = ovela::peerIsOwnUser(served); !own) {
    std::fprintf(stderr, "peer_check: %s\n", own.error().message.c_str());
    return 1;
  }
  for (int round = 0; round < rounds; ++round) {
    const double start = threadCpuUs();
    for (int i = 0; i < count; ++i) {
      if (!ovela::peerIsOwnUser(served)) return 1;
    }
    std::printf("%.3f\n", (threadCpuUs() - start) / count);
  }
  ::close(served);
  ::close(client);
  ::close(listener);
  return 0;
}
