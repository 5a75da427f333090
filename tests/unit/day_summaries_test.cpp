// The history told by day: which day each outcome counts on, the screen
// time and the longest stretch from the runs' absences and returns, split
// at midnight, across a clock change, and where the host cannot tell. The
// cases run in Europe/Berlin, whose clock moves on 2027-03-28 at 02:00.
#include "history/day_summaries.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace ovela {
namespace {

using namespace std::chrono_literals;
using Type = HistoryEvent::Type;
namespace json = boost::json;

// The zone is a setting of the whole process, so each test sets it before and restores it after,
// and tzset makes the C library read the change.
class DaySummaries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because setenv may invalidate the pointer from getenv. If TZ was not
    // set, saved_ stays empty and TearDown unsets the variable again.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Local wall-clock time in the test's zone.
WallTime local(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  // tm counts years from 1900 and months from 0, so 2027-01-04 is stored as 127, 0, 4.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // With -1 mktime works out itself whether summer time applies. A fixed 0 would read 04:00 on
  // 2027-03-28 as winter time and land an hour late.
  tm.tm_isdst = -1;
  return WallTime{std::chrono::seconds{std::mktime(&tm)}};
}

// What flag and at mean depends on the type: for watch the flag says whether there is an idle
// source, for back whether the absence counted as a break, and for away at is when the absence
// began.
HistoryEvent mark(Type type, WallTime t, bool flag = false, WallTime at = {}) {
  HistoryEvent event;
  event.type = type;
  event.t = t;
  event.flag = flag;
  event.at = at;
  return event;
}
HistoryEvent start(WallTime t) { return mark(Type::start, t); }
HistoryEvent watch(WallTime t, bool idle = true) { return mark(Type::watch, t, idle); }
// The record is written at t but the absence reaches back to since: away(10:10, 10:00) ends the
// screen time at 10:00.
HistoryEvent away(WallTime t, WallTime since) { return mark(Type::away, t, false, since); }
HistoryEvent back(WallTime t, bool rested) { return mark(Type::back, t, rested); }
HistoryEvent stop(WallTime t) { return mark(Type::stop, t); }
// Here t is when the outcome was recorded and at when the reminder was due. The type keeps its
// default.
HistoryEvent outcome(WallTime t, HistoryKind kind, HistoryOutcome o, WallTime at,
                     HistoryVia via = HistoryVia::page) {
  HistoryEvent event;
  event.t = t;
  event.kind = kind;
  event.outcome = o;
  event.at = at;
  event.via = via;
  return event;
}
HistoryEvent eye(WallTime t, HistoryOutcome o, WallTime at, HistoryVia via = HistoryVia::page) {
  return outcome(t, HistoryKind::eye, o, at, via);
}

// For the two times, nullopt stands for a JSON null, meaning the host could not tell, while 0
// means it knows of no screen time.
struct Want {
  std::string date;
  std::vector<int> eye;  // completed, postponed, natural, due
  std::vector<int> mindful = {0, 0};
  int tears = 0;
  std::optional<std::int64_t> screenMs;
  std::optional<std::int64_t> longestMs;
};

std::int64_t ms(std::chrono::milliseconds d) { return d.count(); }
constexpr auto H = std::chrono::milliseconds{1h};
constexpr auto M = std::chrono::milliseconds{1min};

// The ASSERT on the size returns from this helper alone, before the indexing below, so the
// remaining cases still run.
void expectDays(const std::string& text, const std::vector<Want>& want, const std::string& name) {
  const auto doc = json::parse(text);
  const auto& days = doc.at("days").as_array();
  ASSERT_EQ(days.size(), want.size()) << name << ": " << text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& day = days[i].as_object();
    const Want& w = want[i];
    SCOPED_TRACE(name + ", day " + w.date);
    EXPECT_EQ(day.at("date").as_string(), w.date);
    const auto& e = day.at("eye").as_object();
    EXPECT_EQ((std::vector<std::int64_t>{e.at("completed").as_int64(), e.at("postponed").as_int64(),
                                         e.at("natural").as_int64(), e.at("due").as_int64()}),
              (std::vector<std::int64_t>{w.eye.begin(), w.eye.end()}));
    const auto& m = day.at("mindful").as_object();
    EXPECT_EQ(m.at("completed").as_int64(), w.mindful[0]);
    EXPECT_EQ(m.at("postponed").as_int64(), w.mindful[1]);
    EXPECT_EQ(day.at("tears").at("done").as_int64(), w.tears);
    const auto number = [](const json::value& v) -> std::optional<std::int64_t> {
      if (v.is_null()) return std::nullopt;
      return v.as_int64();
    };
    EXPECT_EQ(number(day.at("screenMs")), w.screenMs);
    EXPECT_EQ(number(day.at("longestMs")), w.longestMs);
  }
}

struct Case {
  std::string name;
  std::vector<HistoryEvent> events;
  // The running host's start, as an index into events; none: size().
  std::size_t currentRun;
  WallTime now;
  // The number of local days in the window, the last being the one that holds now.
  int days;
  std::vector<Want> want;
};

TEST_F(DaySummaries, CountsEachOutcomeOnItsDayAndTellsTheScreenTime) {
  const WallTime d0 = local(2027, 1, 4, 0);
  const auto at = [&](int hour, int minute = 0, int second = 0) {
    return local(2027, 1, 4, hour, minute, second);
  };
  // A marker larger than any index used here. The loop at the end replaces it with the size of the
  // case's events, which stands for no running host.
  const std::size_t none = 1000;
  std::vector<Case> cases;
  // The run has no length and the two earlier days have no run, yet all three are told as 0, not
  // as null.
  cases.push_back({"a day with no events has zeros",
                   {start(at(8)), watch(at(8)), stop(at(8))},
                   none,
                   at(20),
                   3,
                   {{"2027-01-02", {0, 0, 0, 0}, {0, 0}, 0, 0, 0},
                    {"2027-01-03", {0, 0, 0, 0}, {0, 0}, 0, 0, 0},
                    {"2027-01-04", {0, 0, 0, 0}, {0, 0}, 0, 0, 0}}});
  // The absence recorded at 10:10 counts from 10:00, so the screen time is 60 + 90 = 150 minutes.
  // The mindful break completed at 11:00 does not end a stretch, otherwise the longest would be 60
  // minutes instead of 90.
  cases.push_back(
      {"completed from the page and from a notice, postponed, natural, due",
       {start(at(9)), watch(at(9)),
        eye(at(9, 20), HistoryOutcome::due, at(9, 20), HistoryVia::host),
        eye(at(9, 21), HistoryOutcome::completed, at(9, 20)),
        eye(at(9, 40), HistoryOutcome::due, at(9, 40), HistoryVia::host),
        eye(at(9, 41), HistoryOutcome::postponed, at(9, 40), HistoryVia::notice),
        eye(at(9, 46), HistoryOutcome::completed, at(9, 45), HistoryVia::notice),
        away(at(10, 10), at(10, 0)), back(at(10, 30), true),
        eye(at(10, 30), HistoryOutcome::natural, at(10, 5), HistoryVia::away),
        outcome(at(11), HistoryKind::mindful, HistoryOutcome::completed, at(11)),
        outcome(at(12), HistoryKind::mindful, HistoryOutcome::postponed, at(12)),
        outcome(at(12), HistoryKind::tears, HistoryOutcome::done, at(11, 55)), stop(at(12))},
       none,
       at(20),
       1,
       // At the screen 9:00-10:00 and 10:30-12:00; the longest stretch is
       // from the break at 10:30 to the stop.
       {{"2027-01-04", {2, 1, 1, 2}, {1, 1}, 1, ms(2 * H + 30 * M), ms(90 * M)}}});
  // There is no stop, but the run at index 0 is the current one, so it lasts until now, 01:00.
  // Each day gets one hour. On the second day the stretch from 00:00:10 to 01:00 is 3,600,000 -
  // 10,000 = 3,590,000 ms.
  cases.push_back({"a break due before midnight and taken after it counts on the day it was due",
                   {start(at(23)), watch(at(23)),
                    eye(local(2027, 1, 5, 0, 0, 10), HistoryOutcome::completed, at(23, 59, 50))},
                   0,
                   local(2027, 1, 5, 1),
                   2,
                   // The break at 00:00:10 ends the new day's first stretch.
                   {{"2027-01-04", {1, 0, 0, 0}, {0, 0}, 0, ms(H), ms(H)},
                    {"2027-01-05", {0, 0, 0, 0}, {0, 0}, 0, ms(H), ms(H) - 10000}}});
  // The mirror of the case above: the break is taken at 23:50 but due at 00:05 the next day. In
  // both cases the earlier of the two times decides the day.
  cases.push_back(
      {"a break taken before it was due counts on the day it was taken",
       {start(at(23)), watch(at(23)),
        eye(at(23, 50), HistoryOutcome::natural, local(2027, 1, 5, 0, 5), HistoryVia::away),
        stop(at(23, 50))},
       none,
       local(2027, 1, 5, 1),
       2,
       {{"2027-01-04", {0, 0, 1, 0}, {0, 0}, 0, ms(50 * M), ms(50 * M)},
        {"2027-01-05", {0, 0, 0, 0}, {0, 0}, 0, 0, 0}}});
  // The first day has 22:00 to midnight. The second has 00:00 to 01:00 and 03:00 to 04:00, and its
  // longest stretch is the sum of both, two hours, because back carries false.
  cases.push_back({"time at the screen over midnight is split, and so is the stretch",
                   {start(at(22)), watch(at(22)), away(local(2027, 1, 5, 2), local(2027, 1, 5, 1)),
                    back(local(2027, 1, 5, 3), false), stop(local(2027, 1, 5, 4))},
                   none,
                   local(2027, 1, 5, 12),
                   2,
                   // An absence that did not count is no screen time, but
                   // no break either: the stretch goes on after it.
                   {{"2027-01-04", {0, 0, 0, 0}, {0, 0}, 0, ms(2 * H), ms(2 * H)},
                    {"2027-01-05", {0, 0, 0, 0}, {0, 0}, 0, ms(2 * H), ms(2 * H)}}});
  // The same shape with back carrying true: 60 minutes before the absence and 30 after it add up
  // to 90 of screen time, but the longest stretch stays at 60.
  cases.push_back(
      {"an absence that counted as a break ends the stretch",
       {start(at(8)), watch(at(8)), away(at(9, 10), at(9)), back(at(9, 30), true), stop(at(10))},
       none,
       at(20),
       1,
       {{"2027-01-04", {0, 0, 0, 0}, {0, 0}, 0, ms(90 * M), ms(H)}}});
  // The stretch runs from 8:00 to 9:00, when the break was completed, not to 8:35, when it was
  // due, and the postponement at 8:30 doesn't cut it. The remaining 20 minutes make 80 in all.
  cases.push_back(
      {"a completed eye break ends the stretch, a postponed one does not",
       {start(at(8)), watch(at(8)), eye(at(8, 30), HistoryOutcome::postponed, at(8, 30)),
        eye(at(9), HistoryOutcome::completed, at(8, 35)), stop(at(9, 20))},
       none,
       at(20),
       1,
       {{"2027-01-04", {1, 1, 0, 0}, {0, 0}, 0, ms(80 * M), ms(H)}}});
  // The first run has no stop and is not the current one, so it ends at its 9:00 record. The two
  // hours until the next start count for nothing: 60 + 30 = 90 minutes.
  cases.push_back(
      {"a run cut short by a crash ends at its last record",
       {start(at(8)), watch(at(8)), eye(at(9), HistoryOutcome::due, at(9), HistoryVia::host),
        start(at(11)), watch(at(11)), stop(at(11, 30))},
       none,
       at(20),
       1,
       {{"2027-01-04", {0, 0, 0, 1}, {0, 0}, 0, ms(90 * M), ms(H)}}});
  // The index 0 is what makes the difference from a crash: as a past run this one would end at its
  // last record, 8:00, and have no screen time.
  cases.push_back({"the running host's open time lasts until now",
                   {start(at(8)), watch(at(8))},
                   0,
                   at(8, 45),
                   1,
                   {{"2027-01-04", {0, 0, 0, 0}, {0, 0}, 0, ms(45 * M), ms(45 * M)}}});
  // The away record comes before watch here, so the absence must already hold when watching
  // begins. Only 9:00 to 10:00 counts.
  cases.push_back(
      {"the user away when the host started has no screen time until back",
       {start(at(8)), away(at(8), at(7)), watch(at(8)), back(at(9), false), stop(at(10))},
       none,
       at(20),
       1,
       {{"2027-01-04", {0, 0, 0, 0}, {0, 0}, 0, ms(H), ms(H)}}});
  // Outcomes are still counted when the times are unknown: the completed break shows up beside the
  // two nulls.
  cases.push_back({"without an idle source the screen time is unknown",
                   {start(at(8)), watch(at(8), false), eye(at(9), HistoryOutcome::completed, at(9)),
                    stop(at(10))},
                   none,
                   local(2027, 1, 5, 9),
                   2,
                   // The next day: the host's latest run could not tell either.
                   {{"2027-01-04", {1, 0, 0, 0}, {0, 0}, 0, std::nullopt, std::nullopt},
                    {"2027-01-05", {0, 0, 0, 0}, {0, 0}, 0, std::nullopt, std::nullopt}}});
  // Whether the times are known is decided for each day, so the run without an idle source leaves
  // the day before it intact.
  cases.push_back({"a day the host ran with an idle source tells, another not",
                   {start(local(2027, 1, 3, 8)), watch(local(2027, 1, 3, 8), true),
                    stop(local(2027, 1, 3, 9)), start(at(8)), watch(at(8), false), stop(at(9))},
                   none,
                   at(20),
                   2,
                   {{"2027-01-03", {0, 0, 0, 0}, {0, 0}, 0, ms(H), ms(H)},
                    {"2027-01-04", {0, 0, 0, 0}, {0, 0}, 0, std::nullopt, std::nullopt}}});
  // The absence begins at 8:00, before the 9:00 start of the span it ends, so that span counts as
  // nothing instead of minus one hour. Only 8:30 to 9:00 remains.
  cases.push_back(
      {"a clock set back during a span gives no negative time",
       {start(at(9)), watch(at(9)), away(at(8), at(8)), back(at(8, 30), false), stop(at(9))},
       none,
       at(20),
       1,
       {{"2027-01-04", {0, 0, 0, 0}, {0, 0}, 0, ms(30 * M), ms(30 * M)}}});
  // The run lies two days before the window's single day, so neither its completed break nor its
  // two hours of screen time may appear.
  cases.push_back({"events before the days asked for count nowhere",
                   {start(d0 - 48h), watch(d0 - 48h),
                    eye(d0 - 47h, HistoryOutcome::completed, d0 - 47h), stop(d0 - 46h)},
                   none,
                   at(20),
                   1,
                   {{"2027-01-04", {0, 0, 0, 0}, {0, 0}, 0, 0, 0}}});
  for (const auto& c : cases) {
    const std::size_t current = c.currentRun == none ? c.events.size() : c.currentRun;
    expectDays(summarizeDays(c.events, current, c.now, localDaysEndingAt(c.now, c.days)), c.want,
               c.name);
  }
}

TEST_F(DaySummaries, ADayWithAClockChangeIsAsLongAsItsClockSays) {
  // 2027-03-28 02:00 CET becomes 03:00 CEST: that day has 23 hours.
  const auto days = localDaysEndingAt(local(2027, 3, 29, 12), 3);
  // Checked with ASSERT because the lines below index the starts of these three days.
  ASSERT_EQ(days.dates, (std::vector<std::string>{"2027-03-27", "2027-03-28", "2027-03-29"}));
  EXPECT_EQ(days.starts[2] - days.starts[1], 23h);
  EXPECT_EQ(days.starts[1] - days.starts[0], 24h);
  // In October the day has 25.
  const auto autumn = localDaysEndingAt(local(2027, 11, 1, 12), 2);
  // The window's first day is 2027-10-31, when the clock goes back an hour.
  EXPECT_EQ(autumn.starts[1] - autumn.starts[0], 25h);

  // At the screen from 01:00 to 04:00 on the clock: two hours.
  const std::vector<HistoryEvent> events{
      start(local(2027, 3, 28, 1)), watch(local(2027, 3, 28, 1)),
      eye(local(2027, 3, 28, 3, 10), HistoryOutcome::completed, local(2027, 3, 28, 1, 55)),
      stop(local(2027, 3, 28, 4))};
  // The clock skips 02:00 to 03:00, so the stretch up to the break at 03:10 is 60 + 10 = 70
  // minutes, and the 50 after it complete the two hours.
  expectDays(summarizeDays(events, events.size(), local(2027, 3, 29, 12), days),
             {{"2027-03-27", {0, 0, 0, 0}, {0, 0}, 0, 0, 0},
              {"2027-03-28", {1, 0, 0, 0}, {0, 0}, 0, ms(2 * H), ms(70 * M)},
              {"2027-03-29", {0, 0, 0, 0}, {0, 0}, 0, 0, 0}},
             "the spring change");
}

// The window's first instant, as the history file is read back from at
// start, is the first day's start, across clock changes too.
TEST_F(DaySummaries, TheWindowsStartIsItsFirstDaysStart) {
  // The last two moments fall on the day after a clock change, so going back in steps of 24 hours
  // would miss local midnight by an hour.
  for (const WallTime now :
       {local(2027, 1, 4, 12), local(2027, 3, 29, 0, 30), local(2027, 11, 1, 23)}) {
    // A window of 366 days reaches across both of a year's clock changes.
    for (const int count : {1, 2, 3, 366}) {
      EXPECT_EQ(localDaysStart(now, count), localDaysEndingAt(now, count).starts.front())
          << count << " days";
    }
  }
}

TEST_F(DaySummaries, AChangeOfTimeZonePlacesInstantsByTheNewZone) {
  // The instant is fixed while the zone is still Berlin. In Tokyo, nine hours ahead of UTC, it is
  // 07:30 on the next day, so the zone must be read anew on each call, not remembered from the
  // first.
  const WallTime instant = local(2027, 1, 4, 23, 30);  // 22:30 UTC
  EXPECT_EQ(localDaysEndingAt(instant, 1).dates.front(), "2027-01-04");
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  EXPECT_EQ(localDaysEndingAt(instant, 1).dates.front(), "2027-01-05");
}

}  // namespace
}  // namespace ovela
