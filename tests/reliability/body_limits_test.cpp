// What request bodies may cost the host: a body must be whole within 30 s of
// the end of its head (else 408 and the close), and bodies held at once,
// across all connections, are bounded (503 and the close beyond the bound),
// while ordinary requests, small saves and event streams go on.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "host_process.h"
#include "http_client.h"
#include "process_figures.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
// The limit, and around it bounds that no machine should reach: how much
// earlier a refusal may seem to come (its head was sent before the limit
// began), and how much later it may.
constexpr auto kBodyLimit = 30s;
constexpr auto kEarlyMargin = 500ms;
constexpr auto kLateMargin = 10s;

std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string{bytes} + "\r\n";
}

std::string_view sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "a sanitizer keeps freed memory for its checks";
#else
  return {};
#endif
}

// Bodies that stop coming, or come too slowly, each in its own way; beside
// them an event stream and an idle kept-alive connection, which have no
// body and no limit.
TEST(BodyLimits, ABodyNotWholeWithin30sGets408AndTheClose) {
  HostProcess host;
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  const auto port = host.port();
  ASSERT_EQ(request(port, "PUT", "/api/local-state", R"({"kept":true})").status, 200);

  struct Case {
    std::string name;
    std::string head;
    std::string start;    // sent with the head
    std::string trickle;  // then one byte of it a second
  };
  const std::string put = "PUT /api/local-state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      {"length, stops after part of it", put + "Content-Length: 100\r\n\r\n", "{\"half\":", ""},
      {"chunked, stops inside a chunk", put + "Transfer-Encoding: chunked\r\n\r\n",
       "10\r\n{\"half\":", ""},
      {"chunked, stops between chunks", put + "Transfer-Encoding: chunked\r\n\r\n",
       chunk("{\"a\":1}"), ""},
      {"length, a byte a second", put + "Content-Length: 1000\r\n\r\n", "", std::string(1000, ' ')},
      {"after 100-continue", put + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n", "", ""},
  };
  struct Open {
    std::unique_ptr<Connection> connection;
    Clock::time_point sent;
  };
  std::vector<Open> open;
  for (const auto& c : cases) {
    auto connection = std::make_unique<Connection>(port);
    ASSERT_TRUE(connection->send(c.head + c.start)) << c.name;
    open.push_back({std::move(connection), Clock::now()});
  }
  Connection events{port};
  ASSERT_TRUE(
      events.send(requestText(port, "GET", "/api/events", {}, "Accept: text/event-stream\r\n")));
  std::string hello;
  for (auto until = Clock::now() + 10s;
       hello.find("event: hello") == std::string::npos && Clock::now() < until;) {
    hello += events.receiveSome(1s);
  }
  EXPECT_NE(hello.find("event: hello"), std::string::npos) << hello;
  Connection idle{port};
  ASSERT_EQ(idle.exchange(requestText(port, "GET", "/api/info"))->status, 200);

  // One byte a second to the trickling ones, until every case is answered.
  std::vector<std::optional<Reply>> replies(cases.size());
  std::vector<Clock::duration> took(cases.size());
  std::size_t answered = 0, sent = 0;
  const auto deadline = Clock::now() + kBodyLimit + kLateMargin;
  while (answered < cases.size() && Clock::now() < deadline) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (replies[i]) continue;
      if (sent < cases[i].trickle.size())
        open[i].connection->send(cases[i].trickle.substr(sent, 1));
      auto reply = open[i].connection->receive(1000ms / cases.size());
      if (reply && reply->status == 100) reply = open[i].connection->receive(0ms);
      if (!reply) continue;
      replies[i] = reply;
      took[i] = Clock::now() - open[i].sent;
      ++answered;
    }
    ++sent;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(replies[i]) << "no answer within " << (kBodyLimit + kLateMargin).count() << " s";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took[i]);
    std::cout << "body limit: " << cases[i].name << ": " << replies[i]->status << " after "
              << ms.count() << " ms\n";
    EXPECT_EQ(replies[i]->status, 408);
    EXPECT_EQ(replies[i]->body, "request body not complete within 30 s\n");
    EXPECT_TRUE(replies[i]->closes);
    EXPECT_GE(took[i], kBodyLimit - kEarlyMargin);
    EXPECT_TRUE(open[i].connection->closedWithin(5s));
  }

  // Neither the event stream nor the idle connection was touched.
  EXPECT_FALSE(events.closedWithin(200ms)) << "the event stream was closed";
  auto again = idle.exchange(requestText(port, "GET", "/api/info"));
  ASSERT_TRUE(again) << "the idle kept-alive connection was closed";
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(request(port, "GET", "/api/local-state").body, R"({"kept":true})");
}

// Greedy clients each send all but the last byte of a 1 MiB body and wait.
// Bodies beyond what the host holds at once are refused with 503, so the
// host's memory stays bounded; ordinary requests and small saves are served
// meanwhile, and everything is free once the greedy ones go.
TEST(BodyLimits, BodiesHeldAtOnceAreBoundedAndTheRestRefused) {
  const long greedy = envNumber("OVELA_GREEDY_CONNECTIONS", 300);
  ASSERT_GE(raiseDescriptorLimit(greedy + 64), greedy + 32);
  HostProcess host;
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  const auto port = host.port();
  const long rssStart = residentKib(host.pid());

  const std::string head = "PUT /api/local-state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kMiB) + "\r\n\r\n";
  const std::string body(kMiB - 1, '7');
  std::vector<std::unique_ptr<Connection>> clients;
  const auto start = Clock::now();
  for (long i = 0; i < greedy; ++i) {
    auto client = std::make_unique<Connection>(port);
    ASSERT_TRUE(client->connected()) << "client " << i;
    // A refused client's connection may close before all of it is sent.
    client->send(head + body);
    clients.push_back(std::move(client));
  }
  const auto sending = Clock::now() - start;
  // What the host holds once it has read what it keeps.
  long rssHeld = 0;
  for (int settled = 0; settled < 5; std::this_thread::sleep_for(100ms)) {
    const long now = residentKib(host.pid());
    settled = now == rssHeld ? settled + 1 : 0;
    rssHeld = now;
  }

  long refused = 0, otherwise = 0;
  for (auto& client : clients) {
    auto reply = client->receive(100ms);
    if (!reply) continue;
    if (reply->status == 503 && reply->body == "too many request bodies at once\n") {
      ++refused;
    } else if (reply->status != 408) {  // a held one, on a machine slow enough to reach 30 s
      ++otherwise;
    }
  }
  // Served beside them: an ordinary request, and a save small enough to
  // cost nothing of the bound.
  EXPECT_EQ(request(port, "GET", "/api/info").status, 200);
  EXPECT_EQ(request(port, "PUT", "/api/local-state", R"({"small":true})").status, 200);

  std::cout << "greedy clients: " << greedy << " sent " << kMiB - 1 << " bytes each in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(sending).count()
            << " ms; host resident " << rssStart / 1024 << " MiB before, " << rssHeld / 1024
            << " MiB while they waited; " << refused << " refused with 503\n";
  EXPECT_EQ(otherwise, 0) << "greedy clients answered otherwise than 503";
  // At most 64 MiB of bodies are held: 64 such clients or fewer.
  EXPECT_GE(refused, greedy - 64);
  if (sanitizer().empty()) {
    EXPECT_LE(rssHeld - rssStart, 64 * 1024 + 48 * 1024) << "KiB held by the greedy clients";
  }

  // Once they go, the whole bound is free again: a 1 MiB save is taken.
  clients.clear();
  const std::string large = R"({"large":true})" + std::string(kMiB - 14, ' ');
  Reply saved;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    saved = request(port, "PUT", "/api/local-state", large);
    if (saved.status == 200) break;
  }
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(host.stderrText().find("Sanitizer"), std::string::npos) << host.stderrText();
}

}  // namespace
}  // namespace ovela::test
