// The next allowed time of a recurring moment: inside a span, before one,
// between two, in one too short for a period, and past the last.
#include "reminders/allowed_spans.h"

#include <gtest/gtest.h>

#include <string>

namespace ovela {
namespace {

using namespace std::chrono_literals;

const WallTime kT0{std::chrono::milliseconds{1766650000000}};

TEST(AllowedSpans, AMomentOutsideTheSpansComesAPeriodAfterTheNextOneOpens) {
  // 09:00-12:30 and 13:30-18:00 of one day, and 09:00-09:10 and 09:30-18:00
  // of the next, with kT0 as 00:00 of the first.
  const std::vector<AllowedSpan> spans{{kT0 + 9h, kT0 + 12h + 30min},
                                       {kT0 + 13h + 30min, kT0 + 18h},
                                       {kT0 + 33h, kT0 + 33h + 10min},
                                       {kT0 + 33h + 30min, kT0 + 42h}};
  struct Case {
    std::string name;
    WallTime at;
    std::optional<WallTime> want;
  };
  const Case cases[] = {
      {"before the first span", kT0 + 7h, kT0 + 9h + 20min},
      {"at a span's start", kT0 + 9h, kT0 + 9h},
      {"inside a span", kT0 + 11h, kT0 + 11h},
      {"1 ms before a span's end", kT0 + 12h + 30min - 1ms, kT0 + 12h + 30min - 1ms},
      {"at a span's end", kT0 + 12h + 30min, kT0 + 13h + 50min},
      {"between two spans", kT0 + 13h, kT0 + 13h + 50min},
      {"after the day's last span", kT0 + 19h, kT0 + 33h + 50min},
      {"a span shorter than a period is passed", kT0 + 32h, kT0 + 33h + 50min},
      {"at the last span's end", kT0 + 42h, std::nullopt},
      {"past the last span", kT0 + 48h, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextAllowedTime(spans, c.at, 20min), c.want) << c.name;
  }
}

TEST(AllowedSpans, ASpanThatJustHoldsAPeriodEndsBeforeItsBreak) {
  const std::vector<AllowedSpan> exact{{kT0, kT0 + 20min}};
  EXPECT_EQ(nextAllowedTime(exact, kT0 - 1min, 20min), std::nullopt);
  const std::vector<AllowedSpan> roomy{{kT0, kT0 + 20min + 1ms}};
  EXPECT_EQ(nextAllowedTime(roomy, kT0 - 1min, 20min), kT0 + 20min);
}

TEST(AllowedSpans, NoSpansAllowNothing) {
  EXPECT_EQ(nextAllowedTime({}, kT0, 20min), std::nullopt);
}

}  // namespace
}  // namespace ovela
