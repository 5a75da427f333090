// The history of breaks: its lines, the page's report of an outcome, and
// the file: what is read back after a crash or a stranger's hand, the year
// it keeps, its mode, and each (kind, at) counted once whichever of the
// page and the host's notice told it first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/history_wiring.h"
#include "history/break_history.h"
#include "history/history_event.h"
#include "history/outcome_report.h"
#include "temp_config.h"

namespace ovela {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Type = HistoryEvent::Type;

// A fixed time keeps the expected text below constant, and the report parser takes it as its own
// "now", so no result here depends on when the test runs.
const WallTime kNow = WallTime{std::chrono::milliseconds{1799100000000}};

TEST(HistoryLine, EachEventReadsBackAsWritten) {
  // `at` is given as a distance back from kNow: 5ms becomes 1799099999995, and -60000ms becomes a
  // moment one minute after the event's own time.
  const auto event = [](Type type, HistoryKind kind, HistoryOutcome outcome, HistoryVia via,
                        bool flag, std::chrono::milliseconds at) {
    return HistoryEvent{type, kNow, kNow - at, kind, outcome, via, flag};
  };
  const HistoryEvent events[] = {
      event(Type::start, {}, {}, {}, false, {}),
      event(Type::watch, {}, {}, {}, true, {}),
      event(Type::watch, {}, {}, {}, false, {}),
      event(Type::away, {}, {}, {}, false, 300000ms),
      event(Type::back, {}, {}, {}, true, {}),
      event(Type::stop, {}, {}, {}, false, {}),
      event(Type::outcome, HistoryKind::eye, HistoryOutcome::completed, HistoryVia::page, false,
            5ms),
      event(Type::outcome, HistoryKind::eye, HistoryOutcome::due, HistoryVia::host, false, 0ms),
      event(Type::outcome, HistoryKind::mindful, HistoryOutcome::natural, HistoryVia::away, false,
            -60000ms),
      event(Type::outcome, HistoryKind::tears, HistoryOutcome::done, HistoryVia::notice, false,
            1ms),
  };
  // Each event is copied, since the resets below change it and events[6] is needed unchanged after
  // the loop.
  for (auto e : events) {
    // What a line does not hold reads back as the default.
    if (e.type != Type::outcome) {
      e.kind = {};
      e.outcome = {};
      e.via = {};
    }
    // The helper gave the other types kNow - 0ms, which is kNow and not the default, so without
    // this reset the comparison would fail. An away line does keep its moment: 300000ms before
    // kNow is 1799099700000.
    if (e.type != Type::away && e.type != Type::outcome) e.at = {};
    const std::string line = historyLine(e);
    // The writer ends a line with its newline while the parser takes the line without it. This has
    // to hold before the last character is cut off below.
    ASSERT_TRUE(line.ends_with("\n"));
    auto read = parseHistoryLine(std::string_view{line}.substr(0, line.size() - 1));
    ASSERT_TRUE(read) << line << read.error().message;
    EXPECT_EQ(*read, e) << line;
  }
  // The round trip alone would still pass if writer and parser changed together, so one line is
  // pinned byte for byte. Index 6 is the first outcome in the table; an event inserted before it
  // moves the index.
  EXPECT_EQ(historyLine(events[6]),
            "{\"v\":1,\"t\":1799100000000,\"e\":\"eye\",\"o\":\"completed\",\"at\":1799099999995,"
            "\"via\":\"page\"}\n");
}

TEST(HistoryLine, WhatIsNotALineOfOursIsRefused) {
  // Beyond the empty, torn and plainly foreign lines, these are whole objects that break a rule:
  // another version, `v` or `t` missing, an unknown event, a member too many, a watch without its
  // flag, a time that is not a whole number, and an unknown outcome or `via`.
  const char* lines[] = {
      "",
      "{\"v\":1,\"t\":1799100000000,\"e\":\"eye\",\"o\":\"compl",  // cut short
      "garbage",
      "{\"v\":2,\"t\":1799100000000,\"e\":\"start\"}",
      "{\"t\":1799100000000,\"e\":\"start\"}",
      "{\"v\":1,\"e\":\"start\"}",
      "{\"v\":1,\"t\":1799100000000,\"e\":\"nap\"}",
      "{\"v\":1,\"t\":1799100000000,\"e\":\"start\",\"x\":1}",
      "{\"v\":1,\"t\":1799100000000,\"e\":\"watch\"}",
      "{\"v\":1,\"t\":-1.5,\"e\":\"start\"}",
      "{\"v\":1,\"t\":1799100000000,\"e\":\"eye\",\"o\":\"won\",\"at\":1,\"via\":\"page\"}",
      "{\"v\":1,\"t\":1799100000000,\"e\":\"eye\",\"o\":\"completed\",\"at\":1,\"via\":\"x\"}",
      "[1,2]",
  };
  for (const char* line : lines) EXPECT_FALSE(parseHistoryLine(line)) << line;
}

TEST(OutcomeReportTest, TakesThePagesOutcomesAndNamesTheMemberAtFault) {
  // The count is used as milliseconds, so this relies on WallTime ticking in milliseconds.
  const std::string at = std::to_string(kNow.time_since_epoch().count());
  struct Case {
    std::string body;
    std::string error;  // empty: taken
  };
  // The members may come in any order. A number with an exponent is taken when it is whole:
  // 1.7991e12 is exactly kNow, while 1.5 is refused. Zero is whole but far more than a week from
  // kNow. "natural" is an outcome the history knows, yet not one a page may report. The 2000
  // blanks are no JSON either, so their message shows that the size is checked before parsing.
  // "incomplete JSON" is Boost.JSON's own wording.
  const Case cases[] = {
      {R"({"kind":"eye","outcome":"completed","at":)" + at + "}", ""},
      {R"({"at":)" + at + R"(,"outcome":"postponed","kind":"mindful"})", ""},
      {R"({"kind":"tears","outcome":"done","at":)" + at + "}", ""},
      {R"({"kind":"eye","outcome":"completed","at":1.7991e12})", ""},
      {R"({"kind":"nap","outcome":"completed","at":)" + at + "}",
       "kind: must be eye, mindful or tears"},
      {R"({"kind":3,"outcome":"completed","at":)" + at + "}",
       "kind: must be eye, mindful or tears"},
      {R"({"kind":"eye","outcome":"done","at":)" + at + "}",
       "outcome: must be completed or postponed"},
      {R"({"kind":"eye","outcome":"natural","at":)" + at + "}",
       "outcome: must be completed or postponed"},
      {R"({"kind":"tears","outcome":"completed","at":)" + at + "}",
       "outcome: must be done for tears"},
      {R"({"kind":"eye","outcome":true,"at":)" + at + "}", "outcome: must be a string"},
      {R"({"kind":"eye","outcome":"completed","at":"now"})",
       "at: must be whole milliseconds since the Unix epoch"},
      {R"({"kind":"eye","outcome":"completed","at":1.5})",
       "at: must be whole milliseconds since the Unix epoch"},
      {R"({"kind":"eye","outcome":"completed","at":0})", "at: not within a week of now"},
      {R"({"outcome":"completed","at":)" + at + "}", "kind: missing"},
      {R"({"kind":"eye","at":)" + at + "}", "outcome: missing"},
      {R"({"kind":"eye","outcome":"completed"})", "at: missing"},
      {R"({"kind":"eye","outcome":"completed","at":)" + at + R"(,"via":"page"})",
       "via: unknown member"},
      {R"({"kind":"eye","kind":"eye","outcome":"completed","at":)" + at + "}", "kind: given twice"},
      {"[]", "history report must be an object"},
      {"{", "history report must be valid JSON: incomplete JSON"},
      {std::string(2000, ' '), "history report too large"},
  };
  for (const auto& c : cases) {
    auto report = parseOutcomeReport(c.body, kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(report) << c.body << ": " << report.error().message;
    } else {
      // The message is read next, and a report that was taken has no error to read, so the test
      // must stop here rather than go on.
      ASSERT_FALSE(report) << c.body;
      EXPECT_EQ(report.error().message, c.error) << c.body;
    }
  }
}

// Runs each test on a history file in a temporary folder, under a clock the test sets. The
// histories ask for the time through a callback into the fixture, so a change of `clock_` also
// moves the time of a history already open.
class BreakHistoryTest : public test::TempConfig {
 protected:
  void SetUp() override {
    TempConfig::SetUp();
    fs::create_directories(folder());
  }
  fs::path file() const { return folder() / "history.jsonl"; }

  // On failure this records the error and returns null, which is why callers assert the pointer
  // before they use it. Tests that expect a refusal call BreakHistory::open themselves.
  std::unique_ptr<BreakHistory> open() {
    auto history = BreakHistory::open(folder().string(), [this] { return clock_; });
    EXPECT_TRUE(history) << history.error().message;
    return history ? std::move(*history) : nullptr;
  }
  // Builds a line as a host would have written it, to put into a file by hand: `t` is when it was
  // recorded, `at` the moment it is about. The type and `via` are left unset, so this relies on a
  // default HistoryEvent being an outcome.
  static std::string line(HistoryKind kind, HistoryOutcome o, WallTime t, WallTime at) {
    HistoryEvent e;
    e.t = t;
    e.kind = kind;
    e.outcome = o;
    e.at = at;
    return historyLine(e);
  }
  // Today's counts of (completed, postponed, natural, due) eye breaks.
  static std::vector<std::int64_t> eyeToday(const BreakHistory& history) {
    // Asking for one day gives an array whose only needed entry, index 0, is today by the
    // history's clock. A missing member or one of another type throws, which fails the test.
    const auto doc = boost::json::parse(history.days(1));
    const auto& eye = doc.at("days").at(0).at("eye");
    return {eye.at("completed").as_int64(), eye.at("postponed").as_int64(),
            eye.at("natural").as_int64(), eye.at("due").as_int64()};
  }

  // Noon today: a minute before it is the same day at any time of the run.
  static WallTime noonToday() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    local.tm_hour = 12;
    local.tm_min = local.tm_sec = 0;
    // A negative value makes mktime work out whether summer time applies at noon. The flag
    // localtime_r set is for the present hour, which can differ on the day the clocks change.
    local.tm_isdst = -1;
    return WallTime{std::chrono::seconds{std::mktime(&local)}};
  }

  // GoogleTest builds a new fixture for each test, so a clock moved by one test does not carry
  // over to the next.
  WallTime clock_ = noonToday();
};

TEST_F(BreakHistoryTest, IsPrivateAndReadBackByTheNextHost) {
  auto history = open();
  ASSERT_TRUE(history);
  ASSERT_TRUE(history->outcome(HistoryKind::eye, HistoryOutcome::completed, clock_ - 1min,
                               HistoryVia::page));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the bits for the file's type, leaving the permissions alone to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(history->stop());
  // The first history is gone before the next one opens, so the count below can only come from the
  // file.
  history.reset();
  auto next = open();
  ASSERT_TRUE(next);
  EXPECT_EQ(eyeToday(*next), (std::vector<std::int64_t>{1, 0, 0, 0}));
}

TEST_F(BreakHistoryTest, ATornLastLineAndGarbageAreSkippedAndTheFileMended) {
  const std::string kept = line(HistoryKind::eye, HistoryOutcome::completed, clock_, clock_);
  // Its moment is one second after the kept one. Were the half line read after all, it would show
  // up as a postponed break of its own instead of merging with the completed one.
  const std::string torn = line(HistoryKind::eye, HistoryOutcome::postponed, clock_, clock_ + 1s);
  struct Case {
    const char* name;
    std::string content;
  };
  // The torn half has no newline, so a line simply appended to it would run into it and be lost
  // with it. In the other two cases the bad line stands before the good one, so reading must go on
  // past it.
  const Case cases[] = {
      {"a torn last line", kept + torn.substr(0, torn.size() / 2)},
      {"a line of garbage", "garbage\n" + kept},
      {"a line of a later version", "{\"v\":2,\"t\":1,\"e\":\"start\"}\n" + kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempConfig::writeAll(file(), c.content);
    ::chmod(file().c_str(), 0600);
    auto history = open();
    ASSERT_TRUE(history);
    EXPECT_EQ(history->skipped(),
              "skipped 1 line of " + file().string() + " that could not be read");
    EXPECT_EQ(eyeToday(*history), (std::vector<std::int64_t>{1, 0, 0, 0}));
    // A moment of its own, two seconds on, so that it adds one postponed break to the completed
    // one: {1, 1, 0, 0} when read back.
    ASSERT_TRUE(history->outcome(HistoryKind::eye, HistoryOutcome::postponed, clock_ + 2s,
                                 HistoryVia::page));
    history.reset();
    // Mended: every line is whole, and a new host skips none.
    const std::string content = TempConfig::readAll(file());
    // For the two cases with the bad line in front, this shows that it was removed. The torn line
    // came after the kept one, so there the proof is the next host skipping nothing.
    EXPECT_TRUE(content.starts_with(kept)) << content;
    auto next = open();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->skipped(), "");
    EXPECT_EQ(eyeToday(*next), (std::vector<std::int64_t>{1, 1, 0, 0}));
  }
}

TEST_F(BreakHistoryTest, KeepsAYearOfDaysAndDropsOlderOnesAtStart) {
  // 367 days lies outside the year on any calendar and 300 days well inside it. The steps are of
  // 24 hours, and starting at noon keeps an hour's shift for summer time from changing the date.
  const std::string old =
      line(HistoryKind::eye, HistoryOutcome::completed, clock_ - 367 * 24h, clock_ - 367 * 24h);
  const std::string recent =
      line(HistoryKind::eye, HistoryOutcome::completed, clock_ - 300 * 24h, clock_ - 300 * 24h);
  TempConfig::writeAll(file(), old + recent);
  ::chmod(file().c_str(), 0600);
  auto history = open();
  ASSERT_TRUE(history);
  const std::string content = TempConfig::readAll(file());
  // The old line was first in the file, so a file that now starts with the recent one has lost it.
  // The whole content is not compared, because opening adds a line of its own for the start.
  EXPECT_TRUE(content.starts_with(recent)) << content;
  EXPECT_EQ(content.find(old), std::string::npos);
  // The recent break lies somewhere among the days kept, so the counts are summed over all of them
  // instead of picking one.
  const auto doc = boost::json::parse(history->days(kHistoryDays));
  std::int64_t completed = 0;
  for (const auto& day : doc.at("days").as_array()) {
    completed += day.at("eye").at("completed").as_int64();
  }
  EXPECT_EQ(completed, 1);
}

TEST_F(BreakHistoryTest, AFileThatIsNotOursIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can capture nothing and are handed both
    // paths.
    void (*make)(const fs::path& file, const fs::path& folder);
  };
  // Each entry puts something other than a plain file with a single name where the history
  // belongs. The FIFO also guards against waiting: an ordinary open of one blocks until its other
  // end is opened, and the test would hang.
  std::vector<Case> cases = {
      {"a link",
       [](const fs::path& f, const fs::path& dir) {
         TempConfig::writeAll(dir / "elsewhere", "");
         fs::create_symlink(dir / "elsewhere", f);
       }},
      {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
      {"a FIFO", [](const fs::path& f, const fs::path&) { ::mkfifo(f.c_str(), 0600); }},
      {"a second name",
       [](const fs::path& f, const fs::path& dir) {
         TempConfig::writeAll(dir / "elsewhere", "");
         fs::create_hard_link(dir / "elsewhere", f);
       }},
  };
  // Giving a file to another user takes root's rights, so this case is left out for other users.
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [](const fs::path& f, const fs::path&) {
                       TempConfig::writeAll(f, "");
                       ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave a link, a folder or a FIFO under the same name, so each starts from an empty
    // folder.
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.make(file(), folder());
    auto history = BreakHistory::open(folder().string(), [this] { return clock_; });
    ASSERT_FALSE(history);
    EXPECT_NE(history.error().message.find(file().string()), std::string::npos)
        << history.error().message;
    // Only the two link cases make this file. It shares its content with the history's name, so a
    // single line written before the refusal would appear here.
    if (fs::exists(folder() / "elsewhere")) {
      EXPECT_EQ(TempConfig::readAll(folder() / "elsewhere"), "") << "nothing written through it";
    }
  }
}

// A second host of the folder (started on an address of its own) that
// mends the file puts a new one in its place: the first one's lines go on
// into that one.
TEST_F(BreakHistoryTest, TwoHostsOfOneFolderKeepEachOthersLines) {
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(
      first->outcome(HistoryKind::eye, HistoryOutcome::completed, clock_ - 1min, HistoryVia::page));
  // A line the second host drops as older than a year, so that it mends.
  const WallTime today = clock_;
  // The event is stamped by the clock, so the clock goes back 400 days for one call and is then
  // restored before the second host opens.
  clock_ -= 400 * 24h;
  ASSERT_TRUE(first->back(false));
  clock_ = today;
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  auto second = open();
  ASSERT_TRUE(second);
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // Without a new inode the rest would prove nothing, as both hosts would simply be writing to the
  // same file.
  ASSERT_NE(before.st_ino, after.st_ino) << "mended through a new file";
  // This is the write that matters: going on into the replaced file would lose it, and the third
  // host would count one postponed break and not two. The three moments are a minute apart so that
  // none merges with another.
  ASSERT_TRUE(
      first->outcome(HistoryKind::eye, HistoryOutcome::postponed, clock_ - 2min, HistoryVia::page));
  ASSERT_TRUE(second->outcome(HistoryKind::eye, HistoryOutcome::postponed, clock_ - 3min,
                              HistoryVia::page));
  first.reset();
  second.reset();
  auto third = open();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->skipped(), "");
  EXPECT_EQ(eyeToday(*third), (std::vector<std::int64_t>{1, 2, 0, 0}));
}

TEST_F(BreakHistoryTest, AFileOfOursWithAWiderModeIsMadePrivate) {
  TempConfig::writeAll(file(), "");
  ::chmod(file().c_str(), 0644);
  // The history returned is destroyed at the end of this statement, so the mode below is what
  // stays on the file afterwards.
  ASSERT_TRUE(open());
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The notice's press, which the host records, and the page's report of the
// same moment are one event; so are the outcomes of a moment told twice.
TEST_F(BreakHistoryTest, EachMomentCountsOnceWhoeverToldItFirst) {
  // All records share this one moment, since kind and moment together decide what counts as the
  // same event.
  const WallTime at = clock_ - 1min;
  using Record = std::function<void(HistoryHooks&, BreakHistory&)>;
  const Record pressDone = [at](HistoryHooks& hooks, BreakHistory&) {
    hooks.pressed(MomentKind::eye, at, "done");
  };
  const Record pressLater = [at](HistoryHooks& hooks, BreakHistory&) {
    hooks.pressed(MomentKind::eye, at, "later");
  };
  const Record pageCompleted = [at](HistoryHooks&, BreakHistory& history) {
    ASSERT_TRUE(history.outcome(HistoryKind::eye, HistoryOutcome::completed, at, HistoryVia::page));
  };
  const Record pagePostponed = [at](HistoryHooks&, BreakHistory& history) {
    ASSERT_TRUE(history.outcome(HistoryKind::eye, HistoryOutcome::postponed, at, HistoryVia::page));
  };
  const Record rested = [at](HistoryHooks& hooks, BreakHistory&) {
    hooks.restedThrough(MomentKind::eye, at);
  };
  const Record fellDue = [at](HistoryHooks& hooks, BreakHistory&) {
    hooks.fellDue(MomentKind::eye, at);
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::vector<std::int64_t> eye;  // completed, postponed, natural, due
  };
  // The outcome told first stands: after a natural break, the page's "completed" is taken without
  // error but not counted. Falling due is counted apart from the outcome, so two calls of fellDue
  // and one completion give {1, 0, 0, 1}.
  const Case cases[] = {
      {"completed from the page", {pageCompleted}, {1, 0, 0, 0}},
      {"a press with a page connected, which then reports it",
       {pressDone, pageCompleted},
       {1, 0, 0, 0}},
      {"a press with no page", {pressDone}, {1, 0, 0, 0}},
      {"postponed from a notice and the page", {pressLater, pagePostponed}, {0, 1, 0, 0}},
      {"postponed from the page", {pagePostponed}, {0, 1, 0, 0}},
      {"natural, then the page's late report", {rested, pageCompleted}, {0, 0, 1, 0}},
      {"the page twice", {pageCompleted, pageCompleted}, {1, 0, 0, 0}},
      {"due and then completed", {fellDue, fellDue, pageCompleted}, {1, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same moment, so a file left by the case before would swallow their
    // records as already told.
    fs::remove_all(folder());
    fs::create_directories(folder());
    auto history = open();
    ASSERT_TRUE(history);
    HistoryHooks hooks{*history};
    for (const auto& record : c.records) record(hooks, *history);
    EXPECT_EQ(eyeToday(*history), c.eye);
    history.reset();
    // The counts are compared again from the file, which shows that a repeated record is not
    // counted on reading either.
    EXPECT_EQ(eyeToday(*open()), c.eye) << "and so it reads back";
  }
}

TEST_F(BreakHistoryTest, TearDosesAndMindfulPausesArePressedAsTheirOwn) {
  auto history = open();
  ASSERT_TRUE(history);
  HistoryHooks hooks{*history};
  // The same word is counted by kind: "done" is a dose done for tears but a completed break for
  // the eyes. The three presses share one moment and still do not merge, because their kinds
  // differ.
  hooks.pressed(MomentKind::tears, clock_ - 1min, "done");
  hooks.pressed(MomentKind::mindful, clock_ - 1min, "later");
  // The nap has no counter among those checked here; the last expectation shows that its "done" is
  // not taken for an eye break.
  hooks.pressed(MomentKind::nap, clock_ - 1min, "done");
  const auto doc = boost::json::parse(history->days(1));
  const auto& day = doc.at("days").at(0);
  EXPECT_EQ(day.at("tears").at("done").as_int64(), 1);
  EXPECT_EQ(day.at("mindful").at("postponed").as_int64(), 1);
  EXPECT_EQ(day.at("eye").at("completed").as_int64(), 0);
}

// Records that come together share their flushes; each caller returns
// once its own line is in the file.
TEST_F(BreakHistoryTest, RecordsFromManyThreadsAreEachWrittenOnce) {
  auto history = open();
  ASSERT_TRUE(history);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has a range of 1000 ms and uses 40 of it, so all 320 moments differ, from 0
        // to 7039 ms back. Equal ones would be counted once and the total would fall short.
        const WallTime at = clock_ - std::chrono::milliseconds{t * 1000 + i};
        // Failures are counted in an atomic and checked after the join, since an ASSERT in here
        // would only leave the lambda and not the test.
        if (!history->outcome(HistoryKind::eye, HistoryOutcome::completed, at, HistoryVia::page)) {
          ++failures;
        }
        // Its line is on disk when the call returns.
        const std::string content = TempConfig::readAll(file());
        const std::string ms = std::to_string(at.time_since_epoch().count());
        // The member's name and the comma after the digits make the whole number match, not a part
        // of a longer one.
        if (content.find("\"at\":" + ms + ",") == std::string::npos) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(eyeToday(*history), (std::vector<std::int64_t>{kThreads * kEach, 0, 0, 0}));
  history.reset();
  EXPECT_EQ(eyeToday(*open()), (std::vector<std::int64_t>{kThreads * kEach, 0, 0, 0}));
}

TEST_F(BreakHistoryTest, RefusesMoreEventsThanADayCanHold) {
  auto history = open();
  ASSERT_TRUE(history);
  // A default Status is a success, which lets the loop below begin.
  Status last;
  int taken = 1;  // the start
  // The loop ends at the first refusal. The few extra rounds only bound it, so that a missing
  // limit fails the checks below instead of running on.
  for (int i = 0; i < kMaxEventsPerDay + 5 && last; ++i) {
    // Each event gets a millisecond of its own, as repeats of one moment would not count as new
    // events. With the start line taking one place, i = 0 to 1998 are taken and i = 1999 is
    // refused: 1 + 1999 = 2000.
    last = history->outcome(HistoryKind::eye, HistoryOutcome::completed,
                            clock_ - std::chrono::milliseconds{i}, HistoryVia::page);
    if (last) ++taken;
  }
  EXPECT_EQ(taken, kMaxEventsPerDay);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "more than 2000 events today");
  // The same open history must begin a new count when its clock reaches another day, without being
  // reopened.
  clock_ += 24h;
  EXPECT_TRUE(
      history->outcome(HistoryKind::eye, HistoryOutcome::completed, clock_, HistoryVia::page))
      << "the next day takes them again";
}

}  // namespace
}  // namespace ovela
