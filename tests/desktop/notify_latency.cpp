// Measures, on a private bench, the time from DesktopNotifier::show() to
// dunst running its rule's script for the notice: 20 eye-break notices, each
// replacing the one before, as the reminders show them. Prints the median,
// the fastest and the slowest, and the median of the part before the call
// reached the bus (dbus-monitor's time of the Notify call). Not a test: the
// figures depend on the machine.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "desktop_bench.h"
#include "desktop_notifier.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  using ovela::test::DesktopBench;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (auto missing = DesktopBench::missingProgram(DesktopBench::Parts::withNotifications);
      !missing.empty()) {
    std::cerr << missing << " is not installed\n";
    return 1;
  }
  DesktopBench bench;
  if (!bench.failure().empty()) {
    std::cerr << "the bench did not start: " << bench.failure() << "\n";
    return 1;
  }
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  auto notifier = ovela::DesktopNotifier::connect(io);
  if (!notifier) {
    std::cerr << notifier.error().message << "\n";
    return 1;
  }

  // dbus-monitor's "time=SECONDS.MICROS" of the i-th Notify call, in ns.
  const auto notifyCallAt = [&](std::size_t i) {
    std::size_t seen = 0;
    for (const auto& record : bench.monitored()) {
      if (!record.is("method call", "Notify") || seen++ != i) continue;
      const auto at = record.head.find("time=") + 5;
      return static_cast<long long>(std::stod(record.head.substr(at, 17)) * 1e6) * 1000;
    }
    return 0LL;
  };

  std::vector<double> millis;
  std::vector<double> toBus;
  for (int i = 0; i < rounds; ++i) {
    const auto shownAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    (*notifier)->show({"eye",
                       "Eye break " + std::to_string(i),
                       "Look away.",
                       {{"done", "Done"}, {"later", "Not now (5 min)"}},
                       true},
                      {});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bench.shown().size() < static_cast<std::size_t>(i + 1)) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::cerr << "dunst did not show notice " << i << "\n";
        return 1;
      }
      io.run_for(1ms);
    }
    millis.push_back(static_cast<double>(bench.shown().back().seenAtNs - shownAt) / 1e6);
    toBus.push_back(static_cast<double>(notifyCallAt(static_cast<std::size_t>(i)) - shownAt) / 1e6);
    io.run_for(20ms);  // its answer, before the next replaces it
  }
  std::ranges::sort(millis);
  std::ranges::sort(toBus);
  std::cout << "show() to dunst's script, " << rounds << " notices: median "
            << millis[millis.size() / 2] << " ms, fastest " << millis.front() << " ms, slowest "
            << millis.back() << " ms; show() to the call on the bus: median "
            << toBus[toBus.size() / 2] << " ms\n";
  return 0;
}
