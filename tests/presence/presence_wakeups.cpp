// Not a test: what an idle source costs while the user is at the computer.
// Starts a desktop (desks.h: x11, gnome or kwin), runs the presence monitor
// on a loop thread of its own with the given away threshold (5 minutes by
// default), makes input every 100 ms from outside the process for the given
// time (10 s), and prints the loop thread's context switches and CPU ticks
// over that time, and the source's own count of wake-ups.
//   ovela-presence-wakeups KIND [THRESHOLD_MS [SECONDS]]
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "desks.h"

namespace {

using namespace ovela;
using namespace ovela::test;

struct ThreadCost {
  long voluntary = 0;
  long involuntary = 0;
  long ticks = 0;  // user and system, in clock ticks
};

ThreadCost costOf(pid_t tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  ThreadCost cost;
  std::ifstream status{dir + "/status"};
  for (std::string line; std::getline(status, line);) {
    std::istringstream words{line};
    std::string name;
    long value = 0;
    words >> name >> value;
    if (name == "voluntary_ctxt_switches:") cost.voluntary = value;
    if (name == "nonvoluntary_ctxt_switches:") cost.involuntary = value;
  }
  std::ifstream statFile{dir + "/stat"};
  std::string stat{std::istreambuf_iterator<char>{statFile}, {}};
  // Fields after the command's closing parenthesis; utime and stime are the
  // 12th and 13th of them.
  std::istringstream fields{stat.substr(stat.rfind(')') + 2)};
  std::string field;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) cost.ticks += std::stol(field);
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ovela-presence-wakeups x11|gnome|kwin [THRESHOLD_MS [SECONDS]]\n";
    return 2;
  }
  const std::string kind = argv[1];
  const auto threshold = std::chrono::milliseconds{argc > 2 ? std::stol(argv[2]) : 300'000};
  const auto time = std::chrono::seconds{argc > 3 ? std::stol(argv[3]) : 10};
  if (const auto missing = missingForDesk(kind); !missing.empty()) {
    std::cerr << missing << " is not installed\n";
    return 1;
  }
  Scratch scratch;
  auto desk = startDesk(kind, scratch);
  PresenceRun run{onlyIdle({desk->opener()}, threshold)};
  if (!run.runUntilReady()) {
    std::cerr << "the source did not open\n";
    return 1;
  }
  const std::uint64_t before = run.monitor().idleWakeUps();
  // The loop thread sleeps in run() until stop(): nothing but the source
  // wakes it.
  std::promise<pid_t> loopThread;
  std::thread loop{[&] {
    loopThread.set_value(::gettid());
    run.io().restart();
    run.io().run();
  }};
  const pid_t tid = loopThread.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds{100});
  desk->startActivity(std::chrono::duration_cast<std::chrono::milliseconds>(time));
  const ThreadCost first = costOf(tid);
  std::this_thread::sleep_for(time);
  const ThreadCost last = costOf(tid);
  const std::uint64_t wakeUps = run.monitor().idleWakeUps() - before;
  run.io().stop();
  loop.join();
  desk->endActivity();
  std::printf(
      "%s threshold=%lldms over %llds of input every 100 ms: source wake-ups %llu, loop thread "
      "context switches %ld voluntary %ld involuntary, CPU ticks %ld, away told %zu\n",
      kind.c_str(), static_cast<long long>(threshold.count()), static_cast<long long>(time.count()),
      static_cast<unsigned long long>(wakeUps), last.voluntary - first.voluntary,
      last.involuntary - first.involuntary, last.ticks - first.ticks, run.count("away"));
  return 0;
}
