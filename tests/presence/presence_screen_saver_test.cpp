// The screen saver's state against the real parts: Xvfb's MIT-SCREEN-SAVER
// (turned on by `xset s activate` or by its own timeout, off by input), and
// a stand-in for GNOME's and KDE's screen saver services on a private
// session bus. A blank screen is an absence that hides the screen; it counts
// as a break once it has lasted the threshold.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop_parts.h"
#include "presence/screen_saver_bus.h"
#include "presence/screen_saver_x11.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Longest wait for one expected event. The loop's wait ends as soon as the event is told, so only
// a failing run spends all of it.
constexpr auto kEventLimit = 5s;

// With the idle sources and the lock and sleep watch emptied, an absence in these tests can come
// only from the one screen saver opener given.
PresenceOptions onlyScreenSaver(ScreenSaverOpener opener, milliseconds threshold) {
  PresenceOptions options;
  options.awayThreshold = threshold;
  options.idleSources = {};
  options.screenSavers = {std::move(opener)};
  options.lockSleep = {};
  return options;
}

// Blocks the test's thread until the tool ends, so the monitor's loop does not run meanwhile. What
// the tool causes is told in the next `runUntilTold` or `runFor`.
int runX11Tool(const Scratch& scratch, std::vector<std::string> argv) {
  Program tool{std::move(argv), scratch.dir() / "x11-tool.log"};
  return tool.wait(10s);
}

struct X11Case {
  const char* name;
  std::vector<std::string> turnOn;  // the command that turns the saver on
  milliseconds threshold;
  // Together with `threshold` this decides `rested`: 600 ms blank against 300 ms counts as a
  // break, 0 ms against 60 s does not.
  milliseconds blankFor;  // before the input that turns it off
  bool rested;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const X11Case& test, std::ostream* out) { *out << test.name; }

class X11ScreenSaverState : public ::testing::TestWithParam<X11Case> {};

TEST_P(X11ScreenSaverState, TurnsOnAsAnAbsenceAndOffAtTheInput) {
  if (const auto missing = missingProgram({"Xvfb", "xset", "xdotool"}); !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  const X11Case& c = GetParam();
  Scratch scratch;
  ::unsetenv("WAYLAND_DISPLAY");
  Display display{scratch};
  // Declared after the display, so the monitor is destroyed first, while the display object still
  // exists.
  PresenceRun run{onlyScreenSaver(openX11ScreenSaver, c.threshold)};
  ASSERT_TRUE(run.runUntilReady());
  ASSERT_EQ(run.monitor().screenSaverName(), "x11");
  EXPECT_EQ(run.count("away"), 0u) << "off at the start";

  ASSERT_EQ(runX11Tool(scratch, c.turnOn), 0);
  // Waits for `hidden` but then reads `away` without a wait of its own, so the monitor has to tell
  // `away` no later than `hidden`.
  ASSERT_TRUE(run.runUntilTold("hidden", 1, kEventLimit));
  EXPECT_EQ(run.nth("away").reason, AbsenceReason::blank);
  run.runFor(c.blankFor);
  EXPECT_EQ(run.count("back"), 0u) << "still blank";

  // Two different targets: wherever the pointer stands, at least one of the moves changes its
  // position and so counts as input.
  ASSERT_EQ(runX11Tool(scratch, {"xdotool", "mousemove", "10", "10", "mousemove", "20", "20"}), 0);
  ASSERT_TRUE(run.runUntilTold("back", 1, kEventLimit));
  EXPECT_TRUE(run.nth("back").reasons.blank);
  // No wait for `shown` either: it has to be recorded by the time `back` is, and both must agree
  // on whether the absence was a break.
  EXPECT_EQ(run.nth("shown").rested, c.rested);
  EXPECT_EQ(run.nth("back").rested, c.rested);
}

INSTANTIATE_TEST_SUITE_P(
    Xvfb, X11ScreenSaverState,
    ::testing::Values(X11Case{"Activated", {"xset", "s", "activate"}, 300ms, 600ms, true},
                      // Its own timeout: on after a second without input.
                      X11Case{"ByItsTimeout", {"xset", "s", "1", "0"}, 300ms, 600ms, true},
                      X11Case{
                          "ShorterThanTheThreshold", {"xset", "s", "activate"}, 60s, 0ms, false}),
    [](const auto& test) { return std::string{test.param.name}; });

struct BusCase {
  const char* name;
  const char* flavour;  // the stand-in's
  ScreenSaverOpener opener;
  // The name the monitor reports for this source, and the one its log line gives when the source
  // declines.
  const char* source;
};

void PrintTo(const BusCase& test, std::ostream* out) { *out << test.name; }

class BusScreenSaverState : public ::testing::TestWithParam<BusCase> {
 protected:
  void SetUp() override {
    if (const auto missing = missingProgram({"dbus-daemon", "/usr/bin/python3"}); !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
    // Reached only when the programs are there. A skip in SetUp also keeps the test body from
    // running, so the bodies may rely on the bus.
    bus_.emplace(scratch_, PrivateBus::Kind::session);
  }

  std::unique_ptr<Program> startService(const char* state) {
    auto service = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/python3", OVELA_PRESENCE_DIR "/screen_saver_service.py",
                                 GetParam().flavour, state},
        scratch_.dir() / "screen-saver.log", Program::output | Program::input);
    // Waits for the script's own word before returning, so a monitor opened afterwards does not
    // race its start. A missing "ready" fails the test with the script's log but does not stop it.
    EXPECT_EQ(service->readLine(10s), "ready") << readText(scratch_.dir() / "screen-saver.log");
    return service;
  }

  // Declared before the bus, which is built with it, so it outlives the bus.
  Scratch scratch_;
  std::optional<PrivateBus> bus_;
};

TEST_P(BusScreenSaverState, TakesItsStateOnlyFromTheServicesOwner) {
  auto service = startService("off");
  PresenceRun run{onlyScreenSaver(GetParam().opener, 300ms)};
  ASSERT_TRUE(run.runUntilReady());
  ASSERT_EQ(run.monitor().screenSaverName(), GetParam().source);

  // Another client's ActiveChanged, to everyone and to each connection.
  ASSERT_EQ(run.ask(*service, "impostor on", 10s), "done");
  // That nothing is told can only be seen by giving the loop time to tell it; without this run the
  // check below would prove little.
  run.runFor(300ms);
  EXPECT_EQ(run.count("away"), 0u) << "an impostor's signal";

  // `ask` runs the loop while it waits for the reply, so `hidden` may be told before it returns.
  // The wait below still finds it, because told events stay recorded.
  ASSERT_EQ(run.ask(*service, "on"), "done");
  ASSERT_TRUE(run.runUntilTold("hidden", 1, kEventLimit));
  EXPECT_EQ(run.nth("away").reason, AbsenceReason::blank);
  // Longer than the 300 ms threshold, so the blank time must count as a break.
  run.runFor(400ms);
  ASSERT_EQ(run.ask(*service, "off"), "done");
  ASSERT_TRUE(run.runUntilTold("back", 1, kEventLimit));
  EXPECT_TRUE(run.nth("back").reasons.blank);
  EXPECT_TRUE(run.nth("back").rested) << "blank for the threshold";
}

TEST_P(BusScreenSaverState, ASaverOnAtTheStartIsToldAndOneThatLeavesIsOff) {
  auto service = startService("on");
  PresenceRun run{onlyScreenSaver(GetParam().opener, 300ms)};
  ASSERT_TRUE(run.runUntilReady());
  // The saver was on before the monitor existed, so this absence has to come from the state found
  // at the start, not from a later change.
  ASSERT_TRUE(run.runUntilTold("away", 1, kEventLimit));
  EXPECT_EQ(run.nth("away").reason, AbsenceReason::blank);
  // The saver is not turned off first: `back` has to follow from the service leaving.
  service->write("quit\n");
  ASSERT_TRUE(run.runUntilTold("back", 1, kEventLimit));

  // A service that takes the name later is asked its state.
  auto again = startService("on");
  // Counts cover the whole run, and the first `away` is still recorded, so the new one is the
  // second.
  ASSERT_TRUE(run.runUntilTold("away", 2, kEventLimit));
}

TEST_P(BusScreenSaverState, DeclinesWhenNobodyOwnsTheName) {
  // Starts before the monitor does, to catch what is logged while the sources are opened.
  StderrCapture log;
  PresenceRun run{onlyScreenSaver(GetParam().opener, 300ms)};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().screenSaverName(), "none");
  EXPECT_TRUE(log.text().contains("blank=none")) << log.text();
  // The expected text stops at "no org.", so one check fits both services whatever the rest of
  // their bus names.
  EXPECT_TRUE(log.text().contains(std::string{"screen saver "} + GetParam().source + ": no org."))
      << log.text();
}

INSTANTIATE_TEST_SUITE_P(SessionBus, BusScreenSaverState,
                         ::testing::Values(BusCase{"Gnome", "gnome", openGnomeScreenSaver, "gnome"},
                                           BusCase{"Kde", "kde", openFreedesktopScreenSaver,
                                                   "freedesktop"}),
                         [](const auto& test) { return std::string{test.param.name}; });

}  // namespace
}  // namespace ovela::test
