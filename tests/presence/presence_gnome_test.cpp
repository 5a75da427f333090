// What only the GNOME idle source does, against mutter --headless on a
// private session bus (desks.h).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "desks.h"
#include "presence/idle_source_gnome.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

class GnomePresence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = missingForDesk("gnome"); !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
    desk_ = startDesk("gnome", scratch_);
  }

  Scratch scratch_;
  std::unique_ptr<Desk> desk_;
};

// A watch for an idle time the user has already passed fires at once, and
// the absence begins at the last input.
TEST_F(GnomePresence, AUserAlreadyIdleIsAwayAtOnce) {
  PresenceRun before{onlyIdle({}, milliseconds{500})};
  desk_->input(before);
  const std::int64_t lastInput = systemWallClock();
  std::this_thread::sleep_for(milliseconds{1500});
  PresenceRun run{onlyIdle({openGnomeIdleSource}, milliseconds{500})};
  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{1000}));
  EXPECT_NEAR(static_cast<double>(run.told().at(0).ms), static_cast<double>(lastInput), 250.0);
}

// On GNOME under X11 both sources are there; GNOME's watch is taken.
TEST_F(GnomePresence, GnomeComesBeforeTheX11Extension) {
  if (!missingProgram({"Xvfb"}).empty()) GTEST_SKIP() << "Xvfb is not installed";
  Display display{scratch_};
  PresenceOptions options;
  options.lockSleep = {};
  StderrCapture log;
  PresenceRun run{options};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), "gnome");
  EXPECT_TRUE(log.text().contains("time away detected idle=gnome")) << log.text();
}

TEST(GnomePresenceDeclines, ABusWithoutAnIdleMonitor) {
  if (!missingProgram({"dbus-daemon"}).empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  Scratch scratch;
  PrivateBus bus{scratch, PrivateBus::Kind::session};
  StderrCapture log;
  PresenceRun run{onlyIdle({openGnomeIdleSource}, milliseconds{1000})};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), "none");
  EXPECT_TRUE(log.text().contains("gnome: GNOME's idle monitor: org.freedesktop.DBus.Error"))
      << log.text();
}

}  // namespace
}  // namespace ovela::test
