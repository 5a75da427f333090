// What only the X11 idle source does, against Xvfb: it asks the server, so
// while the user is away it asks once a second to see the first input. And
// what every X11 display does on its thread: several of them, as the host
// has (idle time, screen saver, full screen), open and close side by side.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "desktop_parts.h"
#include "presence/idle_source_x11.h"
#include "presence/x11_display.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

TEST(X11Presence, AsksAtMostOnceASecondWhileAway) {
  OVELA_SKIP_IF_MISSING(missingProgram({"Xvfb"}));
  Scratch scratch;
  ::unsetenv("WAYLAND_DISPLAY");
  Display display{scratch};
  PresenceRun run{onlyIdle({openX11IdleSource}, milliseconds{300})};
  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{3000}));
  const std::uint64_t before = run.monitor().idleWakeUps();
  run.runFor(milliseconds{3000});
  const std::uint64_t checks = run.monitor().idleWakeUps() - before;
  EXPECT_GE(checks, 2u);
  EXPECT_LE(checks, 3u);
}

// Runs `io` (or, without it, waits) until `done`, for at most 10 s.
bool until(const std::function<bool()>& done, boost::asio::io_context* io = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io) {
      io->run_for(milliseconds{10});
    } else {
      std::this_thread::sleep_for(milliseconds{10});
    }
  }
  return true;
}

std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::ranges::distance(std::filesystem::directory_iterator{"/proc/self/task"},
                            std::filesystem::directory_iterator{}));
}

// The displays' threads are detached: they end on their own once their
// X11Display is gone. Before each round ends, all of them have.
TEST(X11Displays, SeveralOpenAndCloseSideBySide) {
  OVELA_SKIP_IF_MISSING(missingProgram({"Xvfb"}));
  Scratch scratch;
  Display server{scratch};
  // ThreadSanitizer's runtime starts a thread of its own with the first
  // thread the process makes: count after it.
  std::thread{[] {}}.join();
  const std::size_t alone = threadCount();
  constexpr int kRounds = 20;
  constexpr int kDisplays = 6;
  for (int round = 0; round < kRounds; ++round) {
    boost::asio::io_context io;
    int opened = 0;
    int sampled = 0;
    std::vector<std::unique_ptr<X11Display>> displays;
    for (int i = 0; i < kDisplays; ++i) {
      displays.push_back(
          X11Display::open(io, server.name(), true,
                           {.opened = [&](Status status) { opened += status ? 1 : 100; },
                            .sampled = [&](X11Sample) { ++sampled; },
                            .saver = {},
                            .lost = {}}));
    }
    ASSERT_TRUE(until([&] { return opened >= kDisplays; }, &io));
    ASSERT_EQ(opened, kDisplays) << "a display did not open";
    for (auto& display : displays) display->sample();
    ASSERT_TRUE(until([&] { return sampled == kDisplays; }, &io));
    displays.clear();
    ASSERT_TRUE(until([&] { return threadCount() == alone; }))
        << "round " << round << ": " << threadCount() - alone << " display threads still run";
  }
}

}  // namespace
}  // namespace ovela::test
