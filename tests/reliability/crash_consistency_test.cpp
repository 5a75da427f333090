// The state file after the host is killed (SIGKILL) in the middle of a
// stream of writes from several clients: it holds one whole document that
// was sent, never a mix or a part, and never one older than what a client
// already had acknowledged. The same with two hosts on one folder, whose
// saves share the temporary file. The next host reads the file back.
//
// OVELA_CRASH_ROUNDS sets the number of rounds (5 by default); each round
// prints its seed, and OVELA_CRASH_SEED repeats a run.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "host_process.h"
#include "http_client.h"
#include "process_figures.h"
#include "temp_folder.h"

namespace ovela::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kClientsPerHost = 4;

// The state file as the host's load gives it: "{}" while there is none.
std::string readState(const fs::path& path) {
  if (!fs::exists(path)) return "{}";
  std::ifstream in{path, std::ios::binary};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Who sent a document: its client and its place in that client's stream.
struct Sender {
  int client;
  int seq;
};

// Distinct valid documents of varied size, so that a kill finds saves in
// every phase: small ones and ones of several hundred KiB.
std::string makeDocument(int round, int client, int seq, std::size_t pad) {
  return "{\"round\":" + std::to_string(round) + ",\"client\":" + std::to_string(client) +
         ",\"seq\":" + std::to_string(seq) + ",\"pad\":\"" + std::string(pad, 'x') + "\"}\n";
}

// What the clients of one round sent and had acknowledged.
class Ledger {
 public:
  void sent(const std::string& doc, Sender who) {
    std::lock_guard lock{mutex_};
    sent_.emplace(doc, who);
  }
  void acknowledged(Sender who) {
    std::lock_guard lock{mutex_};
    auto& last = lastAck_[who.client];
    last = std::max(last, who.seq);
    ++acks_;
  }
  int acks() const {
    std::lock_guard lock{mutex_};
    return acks_;
  }
  std::optional<Sender> senderOf(const std::string& doc) const {
    std::lock_guard lock{mutex_};
    auto it = sent_.find(doc);
    if (it == sent_.end()) return std::nullopt;
    return it->second;
  }
  int lastAck(int client) const {
    std::lock_guard lock{mutex_};
    auto it = lastAck_.find(client);
    return it == lastAck_.end() ? -1 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Sender> sent_;
  std::map<int, int> lastAck_;
  int acks_ = 0;
};

// One client: PUTs on a kept-alive connection, each after the last one was
// answered, until the host goes away.
void runClient(unsigned short port, int round, int client, std::uint32_t seed, Ledger& ledger,
               const std::atomic<bool>& stop) {
  std::mt19937 random{seed};
  constexpr std::size_t kPads[] = {10, 2000, 60000, 400000};
  Connection connection{port};
  for (int seq = 0; connection.connected() && !stop && seq < 100000; ++seq) {
    const auto doc = makeDocument(round, client, seq, kPads[random() % 4] + random() % 100);
    ledger.sent(doc, {client, seq});
    auto reply = connection.exchange(requestText(port, "PUT", "/api/local-state", doc), 30s);
    if (!reply) return;  // killed
    if (reply->status != 200 || reply->body != R"({"ok":true})") {
      ADD_FAILURE() << "PUT answered " << reply->status << " " << reply->body;
      return;
    }
    ledger.acknowledged({client, seq});
  }
}

class CrashConsistency : public ::testing::TestWithParam<int> {
 protected:
  fs::path stateFile() const { return root_.path() / "Ovela" / "state.json"; }

  TempFolder root_{"ovela-crash"};
};

TEST_P(CrashConsistency, KilledHostsLeaveOneWholeDocument) {
  const int hosts = GetParam();
  const long rounds = envNumber("OVELA_CRASH_ROUNDS", 5);
  std::random_device device;
  const auto baseSeed = static_cast<std::uint32_t>(envNumber("OVELA_CRASH_SEED", device()));
  std::cout << "crash consistency: " << hosts << " host(s), " << rounds
            << " rounds, OVELA_CRASH_SEED=" << baseSeed << "\n";
  std::mt19937 random{baseSeed};
  std::string previous = "{}";
  long totalAcks = 0;
  long cutSaves = 0;

  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<HostProcess>> processes;
    for (int h = 0; h < hosts; ++h) {
      HostProcess::Options options;
      options.env["XDG_CONFIG_HOME"] = root_.path().string();
      // A second host of one folder starts only on an explicit address;
      // without one it would hand over to the first.
      if (hosts > 1) options.args = {"--no-open", "-listen", "127.0.0.1:0"};
      processes.push_back(std::make_unique<HostProcess>(options));
      ASSERT_FALSE(processes.back()->url().empty()) << processes.back()->stderrText();
    }
    // The host reads back what the last round left.
    auto loaded = request(processes[0]->port(), "GET", "/api/local-state");
    ASSERT_EQ(loaded.status, 200);
    ASSERT_EQ(loaded.body, previous) << "round " << round;

    Ledger ledger;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int h = 0; h < hosts; ++h) {
      for (int c = 0; c < kClientsPerHost; ++c) {
        clients.emplace_back(runClient, processes[h]->port(), round, h * kClientsPerHost + c,
                             static_cast<std::uint32_t>(random()), std::ref(ledger),
                             std::cref(stop));
      }
    }
    // The kill comes after a random number of acknowledged writes (none in
    // some rounds) and a random fraction of a millisecond more, so it lands
    // anywhere in a save whatever the machine's speed.
    const int acksBeforeKill = random() % 4 == 0 ? 0 : static_cast<int>(random() % 40);
    const auto waitLimit = std::chrono::steady_clock::now() + 60s;
    while (ledger.acks() < acksBeforeKill && std::chrono::steady_clock::now() < waitLimit) {
      std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(std::chrono::microseconds{random() % 3000});
    for (auto& process : processes) process->sendSignal(SIGKILL);
    stop = true;
    for (auto& process : processes) process->waitExit(10s);
    for (auto& client : clients) client.join();

    const std::string stored = readState(stateFile());
    if (stored != previous) {
      auto sender = ledger.senderOf(stored);
      ASSERT_TRUE(sender) << "round " << round << ": state.json holds " << stored.size()
                          << " bytes that no client sent, beginning " << stored.substr(0, 80);
      // A client sends its next document only after the last was saved.
      EXPECT_GE(sender->seq, ledger.lastAck(sender->client))
          << "round " << round << ": an older document replaced an acknowledged one";
    } else {
      for (int c = 0; c < hosts * kClientsPerHost; ++c) {
        EXPECT_EQ(ledger.lastAck(c), -1)
            << "round " << round << ": a write was acknowledged but the file did not change";
      }
    }
    // A temporary file unlike the state file: the kill cut a save short.
    const fs::path tmp = stateFile().string() + ".tmp";
    if (fs::exists(tmp) && readState(tmp) != stored) ++cutSaves;
    totalAcks += ledger.acks();
    previous = stored;
  }
  std::cout << "crash consistency: " << rounds << " rounds, " << totalAcks
            << " acknowledged writes before the kills, " << cutSaves
            << " kills in the middle of a save\n";
}

INSTANTIATE_TEST_SUITE_P(Hosts, CrashConsistency, ::testing::Values(1, 2), [](const auto& param) {
  return param.param == 1 ? std::string{"OneHost"} : std::string{"TwoHostsOneFolder"};
});

// A graceful stop in the middle of the same stream of writes: the host ends
// with status 0 once its busy connections are done (3 s at most), and the
// state file holds a whole document no older than any acknowledged one.
enum class Stop { quitRoute, sigterm, sigint };

class GracefulStop : public CrashConsistency {};

TEST_P(GracefulStop, UnderWritesEndsWithStatusZeroAndAWholeDocument) {
  const auto how = static_cast<Stop>(GetParam());
  HostProcess::Options options;
  options.env["XDG_CONFIG_HOME"] = root_.path().string();
  HostProcess host{options};
  ASSERT_FALSE(host.url().empty()) << host.stderrText();

  Ledger ledger;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2 * kClientsPerHost; ++c) {
    clients.emplace_back(runClient, host.port(), 0, c, static_cast<std::uint32_t>(c + 1),
                         std::ref(ledger), std::cref(stop));
  }
  const auto waitLimit = std::chrono::steady_clock::now() + 60s;
  while (ledger.acks() < 20 && std::chrono::steady_clock::now() < waitLimit) {
    std::this_thread::sleep_for(1ms);
  }
  const auto stopped = std::chrono::steady_clock::now();
  if (how == Stop::quitRoute) {
    EXPECT_EQ(request(host.port(), "POST", "/api/quit").status, 200);
  } else {
    host.sendSignal(how == Stop::sigterm ? SIGTERM : SIGINT);
  }
  const auto status = host.waitExit(20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopped);
  stop = true;
  for (auto& client : clients) client.join();
  ASSERT_TRUE(status.has_value()) << "the host did not end; " << host.stderrText();
  EXPECT_EQ(*status, 0) << host.stderrText();
  std::cout << "graceful stop: ended after " << took.count() << " ms with " << ledger.acks()
            << " acknowledged writes\n";

  const std::string stored = readState(stateFile());
  auto sender = ledger.senderOf(stored);
  ASSERT_TRUE(sender) << "state.json holds " << stored.size() << " bytes no client sent";
  EXPECT_GE(sender->seq, ledger.lastAck(sender->client));
}

std::string stopName(const ::testing::TestParamInfo<int>& info) {
  switch (static_cast<Stop>(info.param)) {
    case Stop::quitRoute:
      return "QuitRoute";
    case Stop::sigterm:
      return "Sigterm";
    case Stop::sigint:
      return "Sigint";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Ways, GracefulStop,
                         ::testing::Values(static_cast<int>(Stop::quitRoute),
                                           static_cast<int>(Stop::sigterm),
                                           static_cast<int>(Stop::sigint)),
                         stopName);

}  // namespace
}  // namespace ovela::test
