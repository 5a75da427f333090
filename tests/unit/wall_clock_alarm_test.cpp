// The wall-clock alarm on a real context and the real system clock: it fires
// once, never before its time by the system clock; taken back or replaced it
// fires nothing of the old setting and wakes nothing; a setting of the clock
// makes it look again without losing the alarm. Limits are generous: only
// "not early" is exact.
#include "reminders/wall_clock_alarm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

namespace ovela {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kLate = 5s;

class WallClockAlarmTest : public ::testing::Test {
 protected:
  // Runs the context until `fired` holds a value or the limit passes.
  void runUntilFired(std::optional<Clock::time_point>& fired, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fired && std::chrono::steady_clock::now() < end) {
      io_.run_one_until(end);
      if (io_.stopped()) io_.restart();
    }
  }

  // A fire callback that notes when it ran.
  std::function<void()> note(std::optional<Clock::time_point>& when) {
    return [&when] {
      EXPECT_FALSE(when) << "fired twice";
      when = Clock::now();
    };
  }

  boost::asio::io_context io_{1};
};

TEST_F(WallClockAlarmTest, FiresOnceAtItsWallTimeAndNeverBefore) {
  for (auto offset : {std::chrono::milliseconds{400}, std::chrono::milliseconds{0},
                      std::chrono::milliseconds{-3600000}}) {
    WallClockAlarm alarm{io_};
    const WallTime start = wallNow();
    const WallTime at = start + offset;
    std::optional<Clock::time_point> fired;
    ASSERT_TRUE(alarm.set(at, note(fired)).has_value());
    EXPECT_TRUE(alarm.isSet());
    EXPECT_FALSE(fired) << "a time already past fires from the context, not from set()";
    runUntilFired(fired);
    ASSERT_TRUE(fired) << offset.count();
    EXPECT_GE(*fired, at) << offset.count();
    EXPECT_LT(*fired, std::max(at, start) + kLate) << offset.count();
    EXPECT_FALSE(alarm.isSet());
    EXPECT_EQ(io_.run_for(200ms), 0u) << "nothing more after the one firing";
  }
}

TEST_F(WallClockAlarmTest, TakenBackItFiresNothingAndWakesNothing) {
  WallClockAlarm alarm{io_};
  std::optional<Clock::time_point> fired;
  ASSERT_TRUE(alarm.set(wallNow() + 200ms, note(fired)).has_value());
  alarm.cancel();
  EXPECT_FALSE(alarm.isSet());
  EXPECT_EQ(io_.run_for(700ms), 0u) << "no handler ran while no alarm was set";
  EXPECT_FALSE(fired);

  // Set again after being taken back, with the earlier read still pending.
  const WallTime at = wallNow() + 100ms;
  ASSERT_TRUE(alarm.set(at, note(fired)).has_value());
  runUntilFired(fired);
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired, at);
}

TEST_F(WallClockAlarmTest, ASecondSettingReplacesTheFirst) {
  WallClockAlarm alarm{io_};
  std::optional<Clock::time_point> first, second;
  ASSERT_TRUE(alarm.set(wallNow() + 100ms, note(first)).has_value());
  const WallTime at = wallNow() + 500ms;
  ASSERT_TRUE(alarm.set(at, note(second)).has_value());
  runUntilFired(second);
  ASSERT_TRUE(second);
  EXPECT_GE(*second, at);
  EXPECT_FALSE(first);
}

TEST_F(WallClockAlarmTest, SetAgainFromItsOwnFiring) {
  WallClockAlarm alarm{io_};
  std::vector<WallTime> firings;
  std::optional<Clock::time_point> last;
  const WallTime first = wallNow() + 100ms;
  const WallTime next = first + 300ms;
  ASSERT_TRUE(alarm
                  .set(first,
                       [&] {
                         firings.push_back(wallNow());
                         ASSERT_TRUE(alarm.set(next, note(last)).has_value());
                       })
                  .has_value());
  runUntilFired(last);
  ASSERT_EQ(firings.size(), 1u);
  EXPECT_GE(firings[0], first);
  ASSERT_TRUE(last);
  EXPECT_GE(*last, next);
}

// Setting the system clock, even to the time it reads, cancels every timer
// armed to be cancelled on a setting; the alarm then looks at the clock,
// finds its time still ahead and arms again.
TEST_F(WallClockAlarmTest, FollowsASettingOfTheSystemClock) {
  WallClockAlarm alarm{io_};
  std::optional<Clock::time_point> fired;
  const WallTime at = wallNow() + 800ms;
  ASSERT_TRUE(alarm.set(at, note(fired)).has_value());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (::clock_settime(CLOCK_REALTIME, &now) != 0) {
    GTEST_SKIP() << "the system clock cannot be set here (errno " << errno
                 << "); the clock-change path is not tested";
  }
  runUntilFired(fired);
  EXPECT_EQ(alarm.clockChanges(), 1u);
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired, at);
  EXPECT_LT(*fired, at + kLate);
}

}  // namespace
}  // namespace ovela
