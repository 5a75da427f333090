// Clients that hold connections open without finishing a request head: each
// is closed by the 10 s head limit, unanswered, while ordinary requests go
// on being answered; a kept-alive connection that finished its request may
// idle past the limit.
//
// OVELA_SLOW_CONNECTIONS (500) sets the number sending one byte a second;
// another tenth of that number sends nothing at all.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "host_process.h"
#include "http_client.h"
#include "process_figures.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHeadLimit = 10s;
// Generous bounds that no machine should reach, for the close after the
// limit and for an ordinary request beside the slow ones.
constexpr auto kCloseMargin = 10s;
constexpr auto kPromptReply = 5s;

struct Slow {
  std::unique_ptr<Connection> connection;
  Clock::time_point opened;
  std::optional<Clock::time_point> closed;
  bool answered = false;
};

TEST(SlowClients, HeadsTooSlowAreClosedAtTheLimitWhileOthersAreServed) {
  const long trickling = envNumber("OVELA_SLOW_CONNECTIONS", 500);
  const long silent = trickling / 10;
  ASSERT_GE(raiseDescriptorLimit(2 * (trickling + silent) + 64), trickling + silent + 64);

  HostProcess host;
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  // A head long enough that a byte a second never completes it.
  const std::string head =
      requestText(host.port(), "GET", "/api/info", {}, "X-Slow: " + std::string(200, 's') + "\r\n");

  // Finished its request, then idles past the limit: kept-alive idling has no limit.
  Connection idleKeptAlive{host.port()};
  ASSERT_EQ(idleKeptAlive.exchange(requestText(host.port(), "GET", "/api/info"))->status, 200);

  // The first connection has one whole exchange behind it: for its second
  // request the limit counts from the first byte.
  std::vector<Slow> slow;
  {
    auto kept = std::make_unique<Connection>(host.port());
    ASSERT_EQ(kept->exchange(requestText(host.port(), "GET", "/api/info"))->status, 200);
    slow.push_back({std::move(kept), Clock::now(), {}, false});
  }
  for (long i = 1; i < trickling + silent; ++i) {
    Slow s{std::make_unique<Connection>(host.port()), Clock::now(), {}, false};
    ASSERT_TRUE(s.connection->connected()) << "connection " << i;
    slow.push_back(std::move(s));
  }

  // Ordinary requests beside the slow ones, on fresh connections.
  std::atomic<bool> stop{false};
  std::atomic<long> ordinary{0};
  std::atomic<long> slowOrdinary{0};
  std::chrono::milliseconds worst{0};
  std::thread ordinaryClient{[&] {
    while (!stop) {
      const auto start = Clock::now();
      Connection c{host.port()};
      auto reply = c.exchange(requestText(host.port(), "GET", "/api/info"), 30s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      worst = std::max(worst, took);
      if (!reply || reply->status != 200 || took > kPromptReply) ++slowOrdinary;
      ++ordinary;
      std::this_thread::sleep_for(100ms);
    }
  }};

  // One byte a second to each trickling connection until all are closed.
  const auto deadline = Clock::now() + kHeadLimit + kCloseMargin;
  std::size_t sentBytes = 0;
  auto nextByte = Clock::now();
  long open = static_cast<long>(slow.size());
  while (open > 0 && Clock::now() < deadline) {
    if (Clock::now() >= nextByte && sentBytes < head.size()) {
      for (long i = 0; i < trickling; ++i) {
        if (!slow[i].closed) slow[i].connection->send(head.substr(sentBytes, 1));
      }
      ++sentBytes;
      nextByte += 1s;
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (slow[i].closed) continue;
      fds.push_back({slow[i].connection->fd(), POLLIN, 0});
      index.push_back(i);
    }
    ::poll(fds.data(), fds.size(), 50);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char byte;
      const ssize_t n = ::recv(fds[k].fd, &byte, 1, MSG_DONTWAIT);
      auto& s = slow[index[k]];
      if (n > 0) s.answered = true;
      if (n <= 0) {
        s.closed = Clock::now();
        --open;
      }
    }
  }
  stop = true;
  ordinaryClient.join();

  long early = 0, late = 0, answered = 0;
  std::chrono::milliseconds first{std::chrono::hours{1}}, last{0};
  for (const auto& s : slow) {
    if (s.answered) ++answered;
    if (!s.closed) {
      ++late;
      continue;
    }
    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(*s.closed - s.opened);
    first = std::min(first, lived);
    last = std::max(last, lived);
    // The limit counts from the accept, which follows the connect.
    if (lived < kHeadLimit - 100ms) ++early;
  }
  std::cout << "slow clients: " << trickling << " trickling + " << silent
            << " silent connections closed after " << first.count() << " to " << last.count()
            << " ms; " << ordinary << " ordinary requests meanwhile, slowest " << worst.count()
            << " ms\n";
  EXPECT_EQ(late, 0) << "connections still open " << (kHeadLimit + kCloseMargin).count()
                     << " s after they opened";
  EXPECT_EQ(early, 0) << "connections closed before the head limit";
  EXPECT_EQ(answered, 0) << "slow heads were answered";
  EXPECT_GT(ordinary, 0);
  EXPECT_EQ(slowOrdinary, 0) << "ordinary requests failed or took over " << kPromptReply.count()
                             << " s";

  EXPECT_EQ(host.stderrText().find("Sanitizer"), std::string::npos) << host.stderrText();
  auto again = idleKeptAlive.exchange(requestText(host.port(), "GET", "/api/info"));
  ASSERT_TRUE(again) << "the idle kept-alive connection was closed";
  EXPECT_EQ(again->status, 200);
}

// Half-sent heads and bodies do not hold a shutdown past its 3 s limit.
TEST(SlowClients, AShutdownEndsWithinItsLimitDespiteHalfSentRequests) {
  constexpr auto kShutdownLimit = 3s;
  HostProcess host;
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  std::vector<std::unique_ptr<Connection>> stuck;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<Connection>(host.port());
    ASSERT_TRUE(c->send(i % 2 ? "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
                              : "PUT /api/local-state HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Length: 1000\r\n\r\n{\"half\":"));
    stuck.push_back(std::move(c));
  }
  // The host has read what was sent once a request behind it is answered.
  ASSERT_EQ(request(host.port(), "GET", "/api/info").status, 200);
  const auto start = Clock::now();
  host.sendSignal(SIGTERM);
  const auto status = host.waitExit(kShutdownLimit + kCloseMargin);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(status.has_value()) << "still running " << took.count() << " ms after SIGTERM";
  EXPECT_EQ(*status, 0);
  std::cout << "shutdown with 20 half-sent requests: " << took.count() << " ms\n";
}

}  // namespace
}  // namespace ovela::test
