// The X11 idle source against a real X server (Xvfb, which has the
// MIT-SCREEN-SAVER extension), with input from xdotool.
#include <gtest/gtest.h>

#include <string>

#include "desktop_parts.h"
#include "idle_source_x11.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

class X11Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = missingProgram({"Xvfb", "xdotool"}); !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
    display_ = std::make_unique<Display>(scratch_);
  }

  // One xdotool process for all the input: `moves` pointer moves `gap` apart.
  std::unique_ptr<Program> moveMouse(int moves, milliseconds gap) {
    std::vector<std::string> argv{"xdotool"};
    for (int i = 0; i < moves; ++i) {
      if (i > 0)
        argv.insert(argv.end(),
                    {"sleep", std::to_string(static_cast<double>(gap.count()) / 1000.0)});
      argv.insert(argv.end(), {"mousemove", std::to_string(10 + i % 2), "10"});
    }
    return std::make_unique<Program>(argv, scratch_.dir() / "xdotool.log");
  }

  Scratch scratch_;
  std::unique_ptr<Display> display_;
};

TEST_F(X11Presence, AwayAfterTheThresholdBackAtTheFirstInput) {
  const auto threshold = milliseconds{600};
  moveMouse(1, {})->wait(milliseconds{2000});
  const std::int64_t lastInput = systemWallClock();
  PresenceRun run{onlyIdle({openX11IdleSource}, threshold)};
  ASSERT_TRUE(run.runUntil([&] { return run.ready(); }, milliseconds{2000}));
  EXPECT_EQ(run.monitor().sourceName(), "x11");

  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{3000}));
  const Told away = run.told().at(0);
  EXPECT_EQ(away.began, AbsenceReason::idle);
  // The absence began at the last input, not when it was noticed.
  EXPECT_NEAR(static_cast<double>(away.ms), static_cast<double>(lastInput), 250.0);
  EXPECT_GE(away.toldAtMs - away.ms, threshold.count());
  ASSERT_TRUE(run.monitor().absence().has_value());

  run.runFor(milliseconds{1200});
  EXPECT_EQ(run.count("back"), 0u) << "no input yet";
  const std::int64_t input = systemWallClock();
  auto mover = moveMouse(1, {});
  ASSERT_TRUE(run.runUntilTold("back", 1, milliseconds{3000}));
  const Told back = run.told().at(1);
  EXPECT_TRUE(back.reasons.idle);
  EXPECT_FALSE(back.reasons.lock || back.reasons.sleep);
  // Seen within a second of the input, at most one check later.
  EXPECT_LE(back.toldAtMs - input, 1500);
  EXPECT_NEAR(static_cast<double>(back.ms), static_cast<double>(back.toldAtMs - away.ms), 5.0);
  EXPECT_FALSE(run.monitor().absence().has_value());
}

// While the user is active, the source asks once at each moment the
// threshold could first be reached, not on a period.
TEST_F(X11Presence, AsksOnceAThresholdWhileTheUserIsActive) {
  const auto threshold = milliseconds{2000};
  PresenceRun run{onlyIdle({openX11IdleSource}, threshold)};
  ASSERT_TRUE(run.runUntil([&] { return run.ready(); }, milliseconds{2000}));
  const std::uint64_t before = run.monitor().idleWakeUps();
  // Input every 100 ms for 6 s: three thresholds.
  auto mover = moveMouse(60, milliseconds{100});
  run.runFor(milliseconds{6000});
  const std::uint64_t checks = run.monitor().idleWakeUps() - before;
  EXPECT_EQ(run.count("away"), 0u);
  // Three thresholds; the gap since the last input shortens each wait a
  // little, so a fourth may fit. A one-second poll would ask six times.
  EXPECT_GE(checks, 2u);
  EXPECT_LE(checks, 4u);
}

TEST_F(X11Presence, AsksAtMostOnceASecondWhileAway) {
  PresenceRun run{onlyIdle({openX11IdleSource}, milliseconds{300})};
  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{3000}));
  const std::uint64_t before = run.monitor().idleWakeUps();
  run.runFor(milliseconds{3000});
  const std::uint64_t checks = run.monitor().idleWakeUps() - before;
  EXPECT_GE(checks, 2u);
  EXPECT_LE(checks, 3u);
}

// A display that goes away loses the source; nothing ends the process, and
// an absence that only the lost source could end is over.
TEST_F(X11Presence, AServerThatGoesAwayLosesTheSource) {
  PresenceRun run{onlyIdle({openX11IdleSource}, milliseconds{300})};
  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{3000}));
  StderrCapture log;
  display_.reset();
  ASSERT_TRUE(run.runUntilTold("back", 1, milliseconds{3000}));
  EXPECT_EQ(run.monitor().sourceName(), "none");
  EXPECT_TRUE(log.text().contains("idle source lost idle=x11")) << log.text();
}

}  // namespace
}  // namespace ovela::test
