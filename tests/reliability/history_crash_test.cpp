// The history file after the host is killed (SIGKILL) in the middle of a
// stream of outcomes from several pages: every line but perhaps the last
// is whole, every outcome a page had acknowledged is in it, and the next
// host reads back every whole line, so a kill loses at most the line being
// written.
//
// OVELA_CRASH_ROUNDS and OVELA_CRASH_SEED as for the state file's rounds.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "history/history_event.h"
#include "host_process.h"
#include "http_client.h"
#include "process_figures.h"
#include "temp_folder.h"

namespace ovela::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPages = 4;
// A fresh folder now and then keeps the rounds under the host's limit of
// events in a day, however many rounds run.
constexpr int kRoundsPerFolder = 10;

std::string readFile(const fs::path& path) {
  std::ifstream in{path, std::ios::binary};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The due times of the outcomes sent and acknowledged.
struct Ledger {
  std::mutex mutex;
  std::set<std::int64_t> acknowledged;
  std::atomic<int> acks{0};
};

// One page: outcomes on a kept-alive connection, each after the last was
// answered, until the host goes away. Each is an eye break completed at a
// moment of its own, a little before now.
void runPage(unsigned short port, std::int64_t base, int page, Ledger& ledger,
             const std::atomic<bool>& stop) {
  Connection connection{port};
  for (int seq = 0; connection.connected() && !stop && seq < 100000; ++seq) {
    const std::int64_t at = base - page * 100000 - seq;
    const std::string body =
        R"({"kind":"eye","outcome":"completed","at":)" + std::to_string(at) + "}";
    auto reply = connection.exchange(requestText(port, "POST", "/api/history", body), 30s);
    if (!reply) return;  // killed
    if (reply->status != 200) {
      ADD_FAILURE() << "POST answered " << reply->status << " " << reply->body;
      return;
    }
    std::lock_guard lock{ledger.mutex};
    ledger.acknowledged.insert(at);
    ++ledger.acks;
  }
}

// The due times of the whole completed lines of `content`, and whether its
// last line is cut short; a whole line that does not read fails the test.
std::set<std::int64_t> completedLines(const std::string& content, bool& torn) {
  std::set<std::int64_t> ats;
  torn = !content.empty() && content.back() != '\n';
  std::string_view rest{content};
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // the last, cut short
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto event = parseHistoryLine(line);
    EXPECT_TRUE(event) << "a whole line that does not read: " << line;
    if (event && event->type == HistoryEvent::Type::outcome &&
        event->outcome == HistoryOutcome::completed) {
      ats.insert(event->at.time_since_epoch().count());
    }
  }
  return ats;
}

// Eye breaks completed in the last three days, as the host tells them.
std::int64_t completedAsTold(unsigned short port) {
  auto reply = request(port, "GET", "/api/history?days=3");
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (reply.status != 200) return -1;
  std::int64_t sum = 0;
  const auto doc = boost::json::parse(reply.body);
  for (const auto& day : doc.at("days").as_array()) sum += day.at("eye").at("completed").as_int64();
  return sum;
}

TEST(HistoryCrash, AKilledHostLosesAtMostTheLineBeingWritten) {
  const long rounds = envNumber("OVELA_CRASH_ROUNDS", 5);
  std::random_device device;
  const auto seed = static_cast<std::uint32_t>(envNumber("OVELA_CRASH_SEED", device()));
  std::cout << "history crash: " << rounds << " rounds, OVELA_CRASH_SEED=" << seed << "\n";
  std::mt19937 random{seed};
  std::optional<TempFolder> root;
  std::size_t kept = 0;
  int tornKills = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round % kRoundsPerFolder == 0) {
      root.emplace("ovela-history-crash");
      kept = 0;
    }
    HostProcess::Options options;
    options.env["XDG_CONFIG_HOME"] = root->path().string();
    HostProcess host{options};
    ASSERT_FALSE(host.url().empty()) << host.stderrText();
    ASSERT_EQ(completedAsTold(host.port()), static_cast<std::int64_t>(kept))
        << "round " << round << ": the whole lines the last round left, read back";

    Ledger ledger;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pages;
    const std::int64_t base = nowMs() - 60000 - round * 1000000;
    for (int p = 0; p < kPages; ++p) {
      pages.emplace_back(runPage, host.port(), base, p, std::ref(ledger), std::cref(stop));
    }
    const int acksBeforeKill = random() % 4 == 0 ? 0 : static_cast<int>(random() % 40);
    const auto waitLimit = std::chrono::steady_clock::now() + 60s;
    while (ledger.acks < acksBeforeKill && std::chrono::steady_clock::now() < waitLimit) {
      std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(std::chrono::microseconds{random() % 3000});
    host.sendSignal(SIGKILL);
    stop = true;
    host.waitExit(10s);
    for (auto& page : pages) page.join();

    bool torn = false;
    const auto lines = completedLines(readFile(root->path() / "Ovela" / "history.jsonl"), torn);
    tornKills += torn;
    for (const std::int64_t at : ledger.acknowledged) {
      EXPECT_TRUE(lines.contains(at))
          << "round " << round << ": an acknowledged outcome at " << at << " is not in the file";
    }
    EXPECT_LE(lines.size() - kept, ledger.acknowledged.size() + kPages)
        << "round " << round << ": more lines than the pages sent";
    kept = lines.size();
  }
  std::cout << "history crash: " << rounds << " rounds, " << tornKills
            << " kills left a line cut short\n";
}

}  // namespace
}  // namespace ovela::test
