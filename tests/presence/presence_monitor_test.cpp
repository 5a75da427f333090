// How the monitor puts the reasons together, with sources the test drives
// by hand (the real ones have tests of their own), and its settings.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <sstream>
#include <string>

#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

// An idle source whose events the test sends; it opens with `outcome`.
class HandSource : public IdleSourceBase {
 public:
  // The outcome is posted, not reported from the constructor, so it arrives only when the loop
  // turns. By then the opener has returned the source and `Hands` points at it. An outcome that
  // holds an error ends the source without its ever having opened, which is how a source declines.
  HandSource(boost::asio::io_context& io, const IdleWatch& watch, IdleEvents events,
             std::string_view name, Status outcome)
      : IdleSourceBase{name, watch, std::move(events)} {
    boost::asio::post(io, [this, outcome] {
      if (outcome) return opened();
      end(outcome.error());
    });
  }
  using IdleSourceBase::active;
  using IdleSourceBase::end;
  using IdleSourceBase::idle;
};

// Has no behaviour of its own: it only keeps the callbacks it was given, so that a test can call
// `locked` and `sleeping` as logind's signals would.
struct HandLockSleep : LockSleepSource {
  LockSleepEvents events;
};

// A screen saver whose state the test sets; it opens with the saver off.
class HandSaver : public ScreenSaverSourceBase {
 public:
  HandSaver(boost::asio::io_context& io, ScreenSaverEvents events)
      : ScreenSaverSourceBase{"x11", std::move(events)} {
    // Posted for the same reason as in HandSource: the opener must have returned before the saver
    // says that it is open.
    boost::asio::post(io, [this] { opened(); });
  }
  using ScreenSaverSourceBase::changed;
};

// What a test holds on to in order to drive the sources. The pointers own nothing: each is null
// until its opener has run, and the source lives as long as the shared pointer that the opener
// returned. `now` is the wall clock in milliseconds, moved only by assignment.
struct Hands {
  HandSource* idle = nullptr;
  HandLockSleep* lockSleep = nullptr;
  HandSaver* saver = nullptr;
  std::int64_t now = 0;
};

// The opener keeps a reference to `hands`, so `hands` must outlive the run that uses it; the tests
// declare it first for that reason. The default `outcome` is success.
IdleSourceOpener handSource(Hands& hands, std::string_view name, Status outcome = {}) {
  return [&hands, name, outcome](boost::asio::io_context& io, const IdleWatch& watch,
                                 IdleEvents events) {
    auto source = std::make_shared<HandSource>(io, watch, std::move(events), name, outcome);
    // Each opener overwrites this, so when several sources are tried in turn it points to the last
    // one opened.
    hands.idle = source.get();
    return source;
  };
}

PresenceOptions handOptions(Hands& hands) {
  PresenceOptions options;
  // Five minutes. The blank-screen cases below are measured against it: 600000 to 900000 is
  // exactly the threshold and counts as a break, 600000 to 899000 is a second short and does not.
  options.awayThreshold = milliseconds{300'000};
  // Read anew at each call, so a test moves the monitor's time by setting `hands.now` and hours
  // pass without any waiting.
  options.now = [&hands] { return wallTimeOf(hands.now); };
  options.idleSources = {handSource(hands, "x11")};
  options.lockSleep = [&hands](boost::asio::io_context& io, LockSleepEvents events) {
    auto source = std::make_shared<HandLockSleep>();
    source->events = std::move(events);
    hands.lockSleep = source.get();
    // With both arguments empty, lock and sleep are both watched: the log test below expects
    // "lock=logind sleep=logind" from this source.
    boost::asio::post(io, [s = source.get()] { s->events.opened({}, {}); });
    return source;
  };
  options.screenSavers = {[&hands](boost::asio::io_context& io, ScreenSaverEvents events) {
    auto source = std::make_shared<HandSaver>(io, std::move(events));
    hands.saver = source.get();
    return source;
  }};
  return options;
}

// "away idle 1000" (the strongest reason now), "back 500 idle,lock break"
// (every reason, and that it counted as a break), "hidden", "shown break".
std::string describe(const Told& told) {
  std::ostringstream text;
  text << told.what;
  if (told.what == "away") {
    // `reason`, not `began`: when a lock follows idleness the text changes to "away lock", while
    // the time stays that of the first reason.
    text << ' ' << reasonName(told.reason) << ' ' << told.ms;
  } else if (told.what == "back") {
    // For "back", `ms` is the length of the absence; for "away" it is the moment the absence
    // began.
    text << ' ' << told.ms << ' ';
    const auto names = told.reasons.names();
    for (std::size_t i = 0; i < names.size(); ++i) text << (i ? "," : "") << names[i];
  }
  if ((told.what == "back" || told.what == "shown") && told.rested) text << " break";
  return text.str();
}

struct Case {
  const char* name;
  // Steps at the wall-clock times given: "idle SINCE", "active", "lock",
  // "unlock", "sleep", "resume", "blank", "unblank", "lost".
  std::vector<std::pair<std::int64_t, std::string>> steps;
  // Everything told, in order. It is compared as a whole, so an event too many fails a case just
  // as a missing one does.
  std::vector<std::string> want;
};

void PrintTo(const Case& test, std::ostream* out) { *out << test.name; }

class Reasons : public ::testing::TestWithParam<Case> {};

// The loop is not run again once the monitor is ready. Each step calls straight into a source, so
// whatever the monitor tells must be told before that call returns.
TEST_P(Reasons, TellOneAbsenceFromTheFirstReasonToTheEndOfTheLast) {
  Hands hands;
  PresenceRun run{handOptions(hands)};
  ASSERT_TRUE(run.runUntilReady());
  for (const auto& [at, step] : GetParam().steps) {
    // The clock moves before the step, because a lock, sleep or blank carries no time of its own:
    // "lock" at 100000 has to give "away lock 100000".
    hands.now = at;
    // The number after "idle " is the time of the last input, not the time of the step. "idle
    // 100000" at 400000 means 300000 ms without input. The hand source checks no threshold itself.
    if (step.starts_with("idle ")) hands.idle->idle(wallTimeOf(std::stoll(step.substr(5))));
    if (step == "active") hands.idle->active();
    if (step == "lost") hands.idle->end(Error{"gone", {}});
    if (step == "lock" || step == "unlock") hands.lockSleep->events.locked(step == "lock");
    if (step == "sleep" || step == "resume") hands.lockSleep->events.sleeping(step == "sleep");
    if (step == "blank" || step == "unblank") hands.saver->changed(step == "blank");
  }
  std::vector<std::string> seen;
  for (const auto& told : run.told()) seen.push_back(describe(told));
  EXPECT_EQ(seen, GetParam().want);
}

// "away" is told again when the strongest reason changes, with the start unchanged: idle since
// 100000, a sleep and a resume give "away idle", "away sleep" and "away idle" again, all at
// 100000, and input at 30060000 gives "back 29960000". Lock, sleep and blank also tell "hidden"
// and "shown", once for the whole overlap: in the blank-then-lock case the unblank at 120000 tells
// nothing, since the lock still holds. Idleness alone tells neither.
INSTANTIATE_TEST_SUITE_P(
    Monitor, Reasons,
    ::testing::Values(
        // Reading makes no input: however long, input idleness is no break.
        Case{"IdleThenInputIsNoBreak",
             {{400'000, "idle 100000"}, {2'000'000, "active"}},
             {"away idle 100000", "back 1900000 idle"}},
        Case{"LockThenUnlock",
             {{100'000, "lock"}, {160'000, "unlock"}},
             {"away lock 100000", "hidden", "shown break", "back 60000 lock break"}},
        // Input at the lock screen is no return: the unlock is.
        Case{
            "IdleThenLockThenInputThenUnlock",
            {{400'000, "idle 100000"}, {500'000, "lock"}, {900'000, "active"}, {905'000, "unlock"}},
            {"away idle 100000", "away lock 100000", "hidden", "shown break",
             "back 805000 idle,lock break"}},
        // After a resume without input the user is still away.
        Case{"IdleThenSleepThenResumeThenInput",
             {{400'000, "idle 100000"},
              {410'000, "sleep"},
              {30'000'000, "resume"},
              {30'060'000, "active"}},
             {"away idle 100000", "away sleep 100000", "hidden", "shown break", "away idle 100000",
              "back 29960000 idle,sleep break"}},
        Case{"SleepAloneEndsAtTheResume",
             {{100'000, "sleep"}, {28'900'000, "resume"}},
             {"away sleep 100000", "hidden", "shown break", "back 28800000 sleep break"}},
        Case{"ARepeatedSignalChangesNothing",
             {{100'000, "lock"}, {110'000, "lock"}, {120'000, "unlock"}, {130'000, "unlock"}},
             {"away lock 100000", "hidden", "shown break", "back 20000 lock break"}},
        // The blank screen counts from its blanking, not from the last input.
        Case{"ABlankScreenForTheThresholdIsABreak",
             {{400'000, "idle 100000"},
              {600'000, "blank"},
              {900'000, "unblank"},
              {900'500, "active"}},
             {"away idle 100000", "away blank 100000", "hidden", "shown break", "away idle 100000",
              "back 800500 idle,blank break"}},
        Case{"AShorterBlankIsNoBreak",
             {{400'000, "idle 100000"},
              {600'000, "blank"},
              {899'000, "unblank"},
              {899'500, "active"}},
             {"away idle 100000", "away blank 100000", "hidden", "shown", "away idle 100000",
              "back 799500 idle,blank"}},
        // A saver turned on at once (`xset s activate`) begins the absence.
        Case{"ABlankScreenAloneIsAnAbsence",
             {{100'000, "blank"}, {500'000, "unblank"}},
             {"away blank 100000", "hidden", "shown break", "back 400000 blank break"}},
        // A short blank, then a lock: the lock counts whatever its length.
        Case{"ABlankThenALockCountsAsTheLock",
             {{100'000, "blank"}, {110'000, "lock"}, {120'000, "unblank"}, {130'000, "unlock"}},
             {"away blank 100000", "hidden", "away lock 100000", "shown break",
              "back 30000 blank,lock break"}},
        // Idle counted from before the last return starts at that return.
        Case{
            "AnAbsenceNeverReachesBackIntoThePreviousOne",
            {{100'000, "sleep"}, {200'000, "resume"}, {210'000, "idle 50000"}, {220'000, "active"}},
            {"away sleep 100000", "hidden", "shown break", "back 100000 sleep break",
             "away idle 200000", "back 20000 idle"}},
        // A lost source can no longer tell the return, so its absence ends.
        Case{"ALostSourceEndsItsAbsence",
             {{400'000, "idle 100000"}, {450'000, "lost"}},
             {"away idle 100000", "back 350000 idle"}}),
    [](const auto& test) { return std::string{test.param.name}; });

TEST(Monitor, TriesTheSourcesInTurnAndLogsOnceWhatItUses) {
  Hands hands;
  PresenceOptions options = handOptions(hands);
  // The first two decline, so the third is used, and their errors must appear in the log line in
  // the order they were tried.
  options.idleSources = {handSource(hands, "gnome", std::unexpected(Error{"no bus", {}})),
                         handSource(hands, "wayland", std::unexpected(Error{"no display", {}})),
                         handSource(hands, "x11")};
  // Starts before the run, so that nothing the monitor logs from its start onwards is missed.
  StderrCapture log;
  PresenceRun run{options};
  // The outcomes are posted and the loop has not turned yet, so no source can have opened.
  EXPECT_EQ(run.monitor().sourceName(), "none") << "not known yet";
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), "x11");
  // Gives a second log line time to appear before the text is read.
  run.runFor(milliseconds{50});
  const std::string text = log.text();
  EXPECT_TRUE(text.contains(
      R"(INFO time away detected idle=x11 lock=logind sleep=logind blank=x11 declined="gnome: no bus; wayland: no display")"))
      << text;
  // The first newline is also the last character, so there is exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
}

TEST(Monitor, SaysSoWhenNoSourceWorks) {
  Hands hands;
  PresenceOptions options = handOptions(hands);
  options.idleSources = {
      handSource(hands, "x11", std::unexpected(Error{"$DISPLAY is not set", {}}))};
  // An empty opener and an empty list leave these kinds unwatched, and the log shows "none" for
  // each.
  options.lockSleep = {};
  options.screenSavers = {};
  StderrCapture log;
  PresenceRun run{options};
  // Ready means that every source has answered, not that one of them works.
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), "none");
  EXPECT_TRUE(log.text().contains(
      R"(INFO time away: no idle source idle=none lock=none sleep=none blank=none declined="x11: $DISPLAY is not set")"))
      << log.text();
}

TEST(Monitor, TellsTheAbsenceToAPageThatAsksWhileTheUserIsAway) {
  Hands hands;
  PresenceRun run{handOptions(hands)};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_FALSE(run.monitor().absence().has_value());
  hands.now = 500'000;
  // The lock comes first and the idleness second, although the last input at 100000 is earlier
  // than the lock. The absence keeps its start of 500000 and its first reason, and `names()` lists
  // idle before lock whatever order they came in.
  hands.lockSleep->events.locked(true);
  hands.idle->idle(wallTimeOf(100'000));
  const auto absence = run.monitor().absence();
  ASSERT_TRUE(absence.has_value());
  EXPECT_EQ(msOf(absence->since), 500'000);
  EXPECT_EQ(absence->began, AbsenceReason::lock);
  EXPECT_EQ(absence->reasons.names(), (std::vector<std::string_view>{"idle", "lock"}));
}

struct ThresholdCase {
  const char* value;  // nullptr: unset
  long long wantMs;   // 0: an error
};

// Whole milliseconds from 1 to 3600000 are taken. A sign, a unit or a leading space is an error,
// and so is an empty value, which is not the same as an unset one.
TEST(Monitor, TakesTheThresholdForTestsFromTheEnvironment) {
  const ThresholdCase cases[] = {
      {nullptr, 300'000},
      {"1500", 1500},
      {"1", 1},
      {"3600000", 3'600'000},
      {"0", 0},
      {"3600001", 0},
      {"-5", 0},
      {"12ms", 0},
      {"", 0},
      {" 100", 0},
  };
  for (const auto& test : cases) {
    if (test.value)
      ::setenv("OVELA_AWAY_THRESHOLD_MS", test.value, 1);
    else
      ::unsetenv("OVELA_AWAY_THRESHOLD_MS");
    const auto got = awayThresholdFromEnvironment();
    const std::string shown = test.value ? test.value : "(unset)";
    // Zero can stand for "an error" because a threshold of 0 is itself refused.
    if (test.wantMs == 0) {
      ASSERT_FALSE(got.has_value()) << shown;
      EXPECT_TRUE(got.error().message.starts_with("OVELA_AWAY_THRESHOLD_MS=")) << shown;
    } else {
      ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().message;
      EXPECT_EQ(got->count(), test.wantMs) << shown;
    }
  }
}

}  // namespace
}  // namespace ovela::test
