// What every idle source does, each against its real server (desks.h):
// away after the threshold, back at the first input, no wake-up while the
// user is active beyond the source's budget, and a clean loss when the
// server goes away.
#include <gtest/gtest.h>

#include <string>

#include "desks.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

class IdleSources : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(missingForDesk(GetParam()));
    desk_ = startDesk(GetParam(), scratch_);
  }

  Scratch scratch_;
  std::unique_ptr<Desk> desk_;
};

TEST_P(IdleSources, AwayAfterTheThresholdBackAtTheFirstInput) {
  const auto threshold = milliseconds{800};
  PresenceRun run{onlyIdle({desk_->opener()}, threshold)};
  desk_->input(run);
  const std::int64_t lastInput = wallNowMs();
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), desk_->sourceName());

  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{3000}));
  const Told away = run.told().at(0);
  EXPECT_EQ(away.began, AbsenceReason::idle);
  // The absence began at the last input, not when it was noticed.
  EXPECT_NEAR(static_cast<double>(away.ms), static_cast<double>(lastInput), 250.0);
  EXPECT_GE(away.toldAtMs - away.ms, threshold.count());
  EXPECT_TRUE(run.monitor().absence().has_value());

  run.runFor(milliseconds{500});
  EXPECT_EQ(run.count("back"), 0u) << "no input yet";
  const std::int64_t inputAt = wallNowMs();
  desk_->input(run);
  ASSERT_TRUE(run.runUntilTold("back", 1, milliseconds{2000}));
  const Told back = run.told().at(1);
  EXPECT_TRUE(back.reasons.idle);
  EXPECT_FALSE(back.reasons.lock || back.reasons.sleep);
  // X11 sees the input at its next check, at most a second later; the
  // others are told by the server at once.
  EXPECT_LE(back.toldAtMs - inputAt, GetParam() == "x11" ? 1500 : 500);
  EXPECT_NEAR(static_cast<double>(back.ms), static_cast<double>(back.toldAtMs - away.ms), 5.0);
  EXPECT_FALSE(run.monitor().absence().has_value());

  // Watching goes on after a return: a second absence is seen too, and an
  // input at once after it (X11's next answer then still has an idle time
  // above the threshold, but a later last input).
  ASSERT_TRUE(run.runUntilTold("away", 2, milliseconds{3000}));
  desk_->input(run);
  ASSERT_TRUE(run.runUntilTold("back", 2, milliseconds{2000}));
}

// GNOME's watches and Wayland's notification send nothing while the user
// is at the computer. X11's extension has no event, so its source asks once
// at each moment the threshold could first be reached: three times in three
// thresholds (a fourth may fit, since the time since the last input
// shortens each wait a little); a one-second poll would ask six times.
TEST_P(IdleSources, WakesTheHostAtMostOnceAThresholdWhileTheUserIsActive) {
  const auto threshold = milliseconds{2000};
  PresenceRun run{onlyIdle({desk_->opener()}, threshold)};
  ASSERT_TRUE(run.runUntilReady());
  const std::uint64_t before = run.monitor().idleWakeUps();
  desk_->startActivity(3 * threshold);
  run.runFor(3 * threshold);
  desk_->endActivity();
  const std::uint64_t wakeUps = run.monitor().idleWakeUps() - before;
  EXPECT_EQ(run.count("away"), 0u);
  if (GetParam() == "x11") {
    EXPECT_GE(wakeUps, 2u);
    EXPECT_LE(wakeUps, 4u);
  } else {
    EXPECT_EQ(wakeUps, 0u);
  }
}

// A server that goes away loses the source; nothing ends the process, and
// an absence that only the lost source could end is over.
TEST_P(IdleSources, AServerThatGoesAwayLosesTheSource) {
  PresenceRun run{onlyIdle({desk_->opener()}, milliseconds{300})};
  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{3000}));
  StderrCapture log;
  desk_->stopServer();
  ASSERT_TRUE(run.runUntilTold("back", 1, milliseconds{3000}));
  EXPECT_EQ(run.monitor().sourceName(), "none");
  EXPECT_TRUE(log.text().contains("idle source lost idle=" + std::string{desk_->sourceName()}))
      << log.text();
}

INSTANTIATE_TEST_SUITE_P(Desks, IdleSources, ::testing::Values("x11", "gnome", "kwin"),
                         [](const auto& test) { return test.param; });

}  // namespace
}  // namespace ovela::test
