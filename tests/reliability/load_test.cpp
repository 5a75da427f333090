// Many kept-alive connections at once mixing GET "/", GET and PUT
// "/api/local-state": every request is answered correctly, no acknowledged
// write is lost, and the host's descriptors and resident memory come back
// once the connections are gone.
//
// OVELA_LOAD_CONNECTIONS (200) and OVELA_LOAD_SECONDS (10) size the run;
// OVELA_LOAD_CHECK_MEMORY=0 leaves out the memory bounds (for a host built
// with ThreadSanitizer, whose shadow memory grows with every page touched). The
// load runs in two equal phases: memory may grow in the first (the
// allocator keeps freed pages for reuse, one arena per server thread) but
// not in the second, which is what a leak would do.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "host_process.h"
#include "http_client.h"
#include "process_figures.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Allocator caches: what the first phase may leave resident, and what the
// second may add on top of the first.
constexpr long kFirstPhaseSlackKib = 48 * 1024;
constexpr long kSecondPhaseSlackKib = 4 * 1024;

struct Tally {
  std::atomic<long> requests{0};
  std::atomic<long> failures{0};
  std::mutex mutex;
  std::map<int, int> lastAck;            // client -> seq of its last acknowledged PUT
  std::map<std::string, int> documents;  // every PUT body -> client
  std::string firstFailure;

  void fail(const std::string& what) {
    std::lock_guard lock{mutex};
    if (failures++ == 0) firstFailure = what;
  }
};

std::string document(int client, int seq, std::size_t pad) {
  return "{\"client\":" + std::to_string(client) + ",\"seq\":" + std::to_string(seq) +
         ",\"eyeOn\":true,\"habits\":[\"" + std::string(pad, 'h') + "\"]}";
}

void runClient(unsigned short port, int client, Clock::time_point end, std::size_t pageSize,
               Tally& tally) {
  std::mt19937 random{static_cast<std::uint32_t>(client) * 7919u + 17u};
  Connection connection{port};
  if (!connection.connected()) return tally.fail("connect failed");
  int seq = 0;
  while (Clock::now() < end) {
    const auto pick = random() % 10;
    std::string expectBody;
    std::string text;
    std::string doc;
    if (pick < 4) {
      text = requestText(port, "GET", "/");
    } else if (pick < 7) {
      text = requestText(port, "GET", "/api/local-state");
    } else {
      doc = document(client, seq, random() % 8 == 0 ? 64 * 1024 : random() % 3000);
      {
        std::lock_guard lock{tally.mutex};
        tally.documents.emplace(doc, client);
      }
      text = requestText(port, "PUT", "/api/local-state", doc);
    }
    auto reply = connection.exchange(text, 60s);
    ++tally.requests;
    if (!reply) return tally.fail("no reply (connection closed or 60 s passed)");
    if (reply->status != 200) return tally.fail("status " + std::to_string(reply->status));
    if (pick < 4 && reply->body.size() != pageSize) return tally.fail("short page");
    if (pick >= 7) {
      if (reply->body != R"({"ok":true})") return tally.fail("PUT body " + reply->body);
      std::lock_guard lock{tally.mutex};
      tally.lastAck[client] = seq++;
    } else if (pick >= 4) {
      std::lock_guard lock{tally.mutex};
      if (reply->body != "{}" && !tally.documents.contains(reply->body))
        return tally.fail("GET returned a document nobody sent");
    }
  }
}

// Waits until the host's descriptors are back to `baseline` or `limit`
// passed; the count seen last.
int descriptorsSettle(pid_t pid, int baseline, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  int count = openDescriptors(pid);
  while (count > baseline && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    count = openDescriptors(pid);
  }
  return count;
}

TEST(Load, ManyKeptAliveConnectionsLoseNothingAndLeakNothing) {
  const long connections = envNumber("OVELA_LOAD_CONNECTIONS", 200);
  const long seconds = envNumber("OVELA_LOAD_SECONDS", 10);
  ASSERT_GE(raiseDescriptorLimit(connections * 2 + 64), connections + 64);

  HostProcess host;
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  const auto page = request(host.port(), "GET", "/");
  ASSERT_EQ(page.status, 200);
  const int fdStart = openDescriptors(host.pid());
  const long rssStart = residentKib(host.pid());

  Tally tally;
  std::vector<long> rssAfterPhase;
  for (int phase = 0; phase < 2; ++phase) {
    const auto end = Clock::now() + std::chrono::milliseconds{seconds * 500};
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back(runClient, host.port(), phase * 100000 + c, end, page.body.size(),
                           std::ref(tally));
    }
    for (auto& client : clients) client.join();
    ASSERT_EQ(tally.failures, 0) << tally.firstFailure;
    const int fds = descriptorsSettle(host.pid(), fdStart, 20s);
    EXPECT_LE(fds, fdStart) << "descriptors after phase " << phase;
    rssAfterPhase.push_back(residentKib(host.pid()));
  }

  // The last acknowledged document is what is stored: once every client has
  // stopped, the file holds the last acknowledged PUT of some client.
  const auto final = request(host.port(), "GET", "/api/local-state");
  ASSERT_EQ(final.status, 200);
  {
    std::lock_guard lock{tally.mutex};
    auto it = tally.documents.find(final.body);
    ASSERT_NE(it, tally.documents.end()) << "the stored document was never sent";
    const int client = it->second;
    const std::string seqText = "\"seq\":" + std::to_string(tally.lastAck[client]) + ",";
    EXPECT_NE(final.body.find(seqText), std::string::npos)
        << "a later acknowledged write of the same client was lost";
  }

  std::cout << "load: " << connections << " connections, " << seconds << " s, " << tally.requests
            << " requests, fds " << fdStart << " -> " << openDescriptors(host.pid()) << ", VmRSS "
            << rssStart << " KiB -> " << rssAfterPhase[0] << " KiB (first half) -> "
            << rssAfterPhase[1] << " KiB (second half)\n";
  // A host built with a sanitizer reports what it leaked when it ends.
  host.sendSignal(SIGTERM);
  const auto status = host.waitExit(20s);
  ASSERT_TRUE(status.has_value()) << "the host did not end after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(host.stderrText().find("Sanitizer"), std::string::npos) << host.stderrText();
  if (envNumber("OVELA_LOAD_CHECK_MEMORY", 1) != 0) {
    EXPECT_LE(rssAfterPhase[0], rssStart + kFirstPhaseSlackKib);
    EXPECT_LE(rssAfterPhase[1], rssAfterPhase[0] + kSecondPhaseSlackKib);
  }
}

}  // namespace
}  // namespace ovela::test
