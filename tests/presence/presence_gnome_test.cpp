// The GNOME idle source against GNOME's real compositor: mutter --headless
// on a private session bus, with input through its RemoteDesktop interface
// from one long-lived helper (remote_input.py).
#include <gtest/gtest.h>

#include <string>

#include "desktop_parts.h"
#include "idle_source_gnome.h"
#include "idle_source_x11.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

constexpr auto kStartLimit = milliseconds{5000};

class GnomePresence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = missingProgram({"dbus-daemon", "dbus-send", "mutter", kPython});
        !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    bus_ = std::make_unique<Bus>(scratch_, Bus::Kind::session);
    const auto runtime = scratch_.dir() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    mutter_ = std::make_unique<Program>(
        std::vector<std::string>{"mutter", "--headless", "--virtual-monitor", "640x480",
                                 "--wayland-display=ovela-presence"},
        scratch_.dir() / "mutter.log", Program::none,
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string()});
    ASSERT_TRUE(
        pollUntil([&] { return bus_->hasOwner("org.gnome.Mutter.IdleMonitor"); }, kStartLimit))
        << "mutter did not start";
  }

  // The input helper, once its RemoteDesktop session runs.
  void startInput() {
    input_ =
        std::make_unique<Program>(std::vector<std::string>{kPython, kHelper},
                                  scratch_.dir() / "input.log", Program::output | Program::input);
    ASSERT_EQ(input_->readLine(kStartLimit), "ready");
  }

  // Sends a command to the helper; true once it is done.
  bool input(const std::string& command, milliseconds limit = milliseconds{2000}) {
    return input_->write(command + "\n") && input_->readLine(limit) == "done";
  }

  static constexpr const char* kPython = "/usr/bin/python3";
  static constexpr const char* kHelper = OVELA_PRESENCE_DIR "/remote_input.py";
  Scratch scratch_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Program> mutter_;
  std::unique_ptr<Program> input_;
};

TEST_F(GnomePresence, AwayAfterTheThresholdBackAtTheFirstInput) {
  const auto threshold = milliseconds{800};
  startInput();
  ASSERT_TRUE(input("move"));
  const std::int64_t lastInput = systemWallClock();
  PresenceRun run{onlyIdle({openGnomeIdleSource}, threshold)};
  ASSERT_TRUE(run.runUntil([&] { return run.ready(); }, kStartLimit));
  EXPECT_EQ(run.monitor().sourceName(), "gnome");

  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{3000}));
  const Told away = run.told().at(0);
  EXPECT_EQ(away.began, AbsenceReason::idle);
  EXPECT_NEAR(static_cast<double>(away.ms), static_cast<double>(lastInput), 250.0);

  run.runFor(milliseconds{500});
  EXPECT_EQ(run.count("back"), 0u) << "no input yet";
  const std::int64_t inputAt = systemWallClock();
  ASSERT_TRUE(input("move"));
  ASSERT_TRUE(run.runUntilTold("back", 1, milliseconds{2000}));
  const Told back = run.told().at(1);
  EXPECT_TRUE(back.reasons.idle);
  EXPECT_LE(back.toldAtMs - inputAt, 500) << "the active watch fires at the input";
  EXPECT_NEAR(static_cast<double>(back.ms), static_cast<double>(back.toldAtMs - away.ms), 5.0);

  // The active watch is set again each time: a second absence is seen too.
  ASSERT_TRUE(run.runUntilTold("away", 2, milliseconds{3000}));
  ASSERT_TRUE(input("move"));
  ASSERT_TRUE(run.runUntilTold("back", 2, milliseconds{2000}));
}

// While the user is at the computer, GNOME's watches send nothing, so the
// source never wakes the loop.
TEST_F(GnomePresence, NothingWakesTheHostWhileTheUserIsActive) {
  startInput();
  PresenceRun run{onlyIdle({openGnomeIdleSource}, milliseconds{1500})};
  ASSERT_TRUE(run.runUntil([&] { return run.ready(); }, kStartLimit));
  const std::uint64_t before = run.monitor().idleWakeUps();
  // 3 s of input, 100 ms apart, while the loop runs.
  ASSERT_TRUE(input_->write("moves 30 100\n"));
  std::string answer;
  run.runUntil(
      [&] {
        answer = input_->readLine(milliseconds{1});
        return !answer.empty();
      },
      milliseconds{6000});
  EXPECT_EQ(answer, "done");
  run.runFor(milliseconds{300});
  EXPECT_EQ(run.count("away"), 0u);
  EXPECT_EQ(run.monitor().idleWakeUps() - before, 0u);
}

// A watch for an idle time the user has already passed fires at once, and
// the absence begins at the last input.
TEST_F(GnomePresence, AUserAlreadyIdleIsAwayAtOnce) {
  startInput();
  ASSERT_TRUE(input("move"));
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
  ASSERT_TRUE(run.runUntil([&] { return run.ready(); }, kStartLimit));
  EXPECT_EQ(run.monitor().sourceName(), "gnome");
  EXPECT_TRUE(log.text().contains("time away detected idle=gnome")) << log.text();
}

TEST_F(GnomePresence, ACompositorThatLeavesLosesTheSource) {
  PresenceRun run{onlyIdle({openGnomeIdleSource}, milliseconds{60'000})};
  ASSERT_TRUE(run.runUntil([&] { return run.ready(); }, kStartLimit));
  ASSERT_EQ(run.monitor().sourceName(), "gnome");
  mutter_.reset();
  ASSERT_TRUE(run.runUntil([&] { return run.monitor().sourceName() == "none"; }, kStartLimit));
}

TEST(GnomePresenceDeclines, WithoutASessionBusOrAnIdleMonitor) {
  Scratch scratch;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", scratch.dir().c_str(), 1);
  {
    StderrCapture log;
    PresenceRun run{onlyIdle({openGnomeIdleSource}, milliseconds{1000})};
    ASSERT_TRUE(run.runUntil([&] { return run.ready(); }, kStartLimit));
    EXPECT_EQ(run.monitor().sourceName(), "none");
    EXPECT_TRUE(log.text().contains("time away: no idle source")) << log.text();
    EXPECT_TRUE(log.text().contains("gnome: ")) << log.text();
  }
  if (!missingProgram({"dbus-daemon"}).empty()) return;
  Bus bus{scratch, Bus::Kind::session};
  StderrCapture log;
  PresenceRun run{onlyIdle({openGnomeIdleSource}, milliseconds{1000})};
  ASSERT_TRUE(run.runUntil([&] { return run.ready(); }, kStartLimit));
  EXPECT_EQ(run.monitor().sourceName(), "none");
  EXPECT_TRUE(log.text().contains("org.gnome.Mutter.IdleMonitor")) << log.text();
}

}  // namespace
}  // namespace ovela::test
