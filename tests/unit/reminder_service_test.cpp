// The reminder service with a clock the test moves, a notifier that records
// what it is asked to show, and pages that record what the live one hears:
// what a moment's time brings (events, notices, or not), what each press
// does with and without a page, no notice while the live page is in front,
// and what a new document takes back. One test runs the real alarm on the
// real clock.
#include "reminders/reminder_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "reminders/kept_moments.h"
#include "reminders/reminder_history.h"

namespace ovela {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class RecordingNotifications : public Notifications {
 public:
  struct Shown {
    Notice notice;
    OnAction onAction;
  };

  void show(const Notice& notice, OnAction onAction) override {
    shown.push_back({notice, std::move(onAction)});
  }
  void withdraw(std::string_view kind) override { withdrawn.emplace_back(kind); }

  // Presses `key` on the last notice shown for `kind`.
  void press(std::string_view kind, std::string_view key) {
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
      if (it->notice.kind == kind) return it->onAction(key);
    }
    ADD_FAILURE() << "no notice shown for " << kind;
  }

  std::vector<Shown> shown;
  std::vector<std::string> withdrawn;
};

// The pages as the reminders see them. What the live page hears, one line
// an event ("due eye 1767225600000"); nothing while no page is connected.
class RecordingPages : public ReminderPages {
 public:
  void due(MomentKind kind, WallTime at) override {
    hear("due " + std::string{kindName(kind)} + " " +
         std::to_string(at.time_since_epoch().count()));
  }
  void action(MomentKind kind, std::string_view action) override {
    hear("action " + std::string{kindName(kind)} + " " + std::string{action});
  }
  void open(MomentKind kind) override { hear("open " + std::string{kindName(kind)}); }
  bool liveInFront() const override { return connected && front; }
  bool anyConnected() const override { return connected; }

  bool connected = false;
  bool front = false;
  std::string heard;

 private:
  void hear(const std::string& line) {
    if (connected) heard += line + "\n";
  }
};

// What the history hears, one line a call ("due eye 1767225600000 before
// the page"), and whether the page had heard of it yet.
class RecordingHistory : public ReminderHistory {
 public:
  explicit RecordingHistory(const RecordingPages& pages) : pages_(pages) {}
  void fellDue(MomentKind kind, WallTime at) override {
    const std::string line = std::string{kindName(kind)} + " " + ms(at);
    heard += "due " + line + (pages_.heard.find(line) == std::string::npos ? " before" : " after") +
             " the page\n";
  }
  void pressed(MomentKind kind, WallTime at, std::string_view key) override {
    heard +=
        "pressed " + std::string{kindName(kind)} + " " + ms(at) + " " + std::string{key} + "\n";
  }
  void restedThrough(MomentKind kind, WallTime at) override {
    heard += "rested " + std::string{kindName(kind)} + " " + ms(at) + "\n";
  }
  static std::string ms(WallTime at) { return std::to_string(at.time_since_epoch().count()); }

  std::string heard;

 private:
  const RecordingPages& pages_;
};

Moment eye(WallTime at) {
  return {MomentKind::eye,   at, "Eye break", "Look away", 20min, 5min, "Done",
          "Not now (5 min)", {}};
}
Moment mindful(WallTime at) {
  return {MomentKind::mindful, at, "Pause", "Breathe", 60min, 5min, "Done", "Later", {}};
}
Moment tears(WallTime at) {
  return {MomentKind::tears, at, "Tears", "A dose is due", {}, {}, "Done", "", {}};
}
Moment nap(WallTime at) { return {MomentKind::nap, at, "Nap over", "Wake up", {}, {}, "", "", {}}; }

std::string due(const Moment& moment) {
  return "due " + std::string{kindName(moment.kind)} + " " +
         std::to_string(moment.at.time_since_epoch().count()) + "\n";
}

class ReminderServiceTest : public ::testing::Test {
 protected:
  // A page connects: what it hears from now on.
  std::string& connectPage() {
    pages_.connected = true;
    pages_.heard.clear();
    return pages_.heard;
  }

  void settle() {
    io_.restart();
    io_.poll();
  }

  void replace(std::vector<Moment> moments, bool notify = true, bool holdBreaks = true) {
    service_.replace({notify, std::move(moments), holdBreaks});
    settle();
  }

  // Moves the clock to `to` and lets the service fire what has come.
  void advanceTo(WallTime to) {
    clock_ = to;
    service_.fireDue();
    settle();
  }

  boost::asio::io_context io_{1};
  RecordingPages pages_;
  RecordingNotifications notes_;
  // The kinds the page was opened for, and whether a browser starts.
  std::vector<std::string> opened_;
  bool browserStarts_ = true;
  // An hour ahead of the system clock, so that the real alarm under the
  // service never fires before the test moves this clock.
  WallTime clock_ = wallNow() + 1h;
  const WallTime start_ = clock_;
  ReminderService service_{io_, pages_, &notes_,
                           [this](std::string_view kind) {
                             opened_.emplace_back(kind);
                             return browserStarts_;
                           },
                           [this] { return clock_; }};
};

TEST_F(ReminderServiceTest, EachMomentFiresAtItsTimeWithItsNotice) {
  std::string& page = connectPage();
  const Moment e = eye(start_ + 20min), n = nap(start_ + 5min), t = tears(start_ + 5min + 1ms);
  replace({e, n, t});
  EXPECT_EQ(page, "") << "nothing before its time";
  EXPECT_EQ(service_.nextAlarm(), n.at);

  advanceTo(n.at);
  EXPECT_EQ(page, due(n));
  ASSERT_EQ(notes_.shown.size(), 1u);
  const Notice& napNotice = notes_.shown[0].notice;
  EXPECT_EQ(napNotice.kind, "nap");
  EXPECT_EQ(napNotice.title, "Nap over");
  EXPECT_EQ(napNotice.body, "Wake up");
  EXPECT_TRUE(napNotice.actions.empty());
  EXPECT_EQ(service_.nextAlarm(), t.at);

  // Two come at once: in the order of their times.
  page.clear();
  advanceTo(e.at + 1s);
  EXPECT_EQ(page, due(t) + due(e));
  ASSERT_EQ(notes_.shown.size(), 3u);
  const Notice& tearsNotice = notes_.shown[1].notice;
  ASSERT_EQ(tearsNotice.actions.size(), 1u);
  EXPECT_EQ(tearsNotice.actions[0].key, "done");
  const Notice& eyeNotice = notes_.shown[2].notice;
  ASSERT_EQ(eyeNotice.actions.size(), 2u);
  EXPECT_EQ(eyeNotice.actions[0].label, "Done");
  EXPECT_EQ(eyeNotice.actions[1].key, "later");
  EXPECT_EQ(eyeNotice.actions[1].label, "Not now (5 min)");
  EXPECT_FALSE(service_.nextAlarm()) << "nothing is pending, so no alarm is set";

  page.clear();
  advanceTo(e.at + 1h);
  EXPECT_EQ(page, "") << "a moment fires once";
}

// Which page counts as in front is the hub's (event_hub_test.cpp): the
// service asks whether the live one is.
TEST_F(ReminderServiceTest, NoNoticeWhileTheLivePageIsInFrontOrNotificationsAreOff) {
  struct Case {
    const char* name;
    bool front;
    bool notify;
    bool shown;
  };
  const Case cases[] = {
      {"page behind, notify", false, true, true},
      {"page in front", true, true, false},
      {"notify off", false, false, false},
  };
  for (const auto& c : cases) {
    RecordingPages pages;
    pages.connected = true;
    pages.front = c.front;
    RecordingNotifications notes;
    WallTime clock = start_;
    ReminderService service{io_, pages, &notes, nullptr, [&clock] { return clock; }};
    const Moment e = eye(start_ + 1min);
    service.replace({c.notify, {e}});
    settle();
    clock = e.at;
    service.fireDue();
    settle();
    EXPECT_EQ(pages.heard, due(e)) << c.name << ": the live page always hears";
    EXPECT_EQ(notes.shown.size(), c.shown ? 1u : 0u) << c.name;
  }
}

// Which page is the live one is the hub's: the service tells the pages in
// the order things happen.
TEST_F(ReminderServiceTest, DueActionAndOpenGoToThePagesInTheirOrder) {
  std::string& page = connectPage();
  browserStarts_ = false;  // so the click goes to the page
  const Moment e = eye(start_ + 1min), n = nap(start_ + 2min);
  replace({e, n});
  advanceTo(e.at);
  notes_.press("eye", "done");
  advanceTo(n.at);
  notes_.press("nap", "default");
  settle();
  EXPECT_EQ(page, due(e) + "action eye done\n" + due(n) + "open nap\n");
  EXPECT_EQ(opened_, std::vector<std::string>{"nap"}) << "tried first";
}

TEST_F(ReminderServiceTest, WithoutANotifierOnlyThePagesHear) {
  ReminderService service{io_, pages_, nullptr, nullptr, [this] { return clock_; }};
  std::string& page = connectPage();
  const Moment n = nap(start_);
  service.replace({true, {n}});
  settle();
  EXPECT_EQ(page, due(n));
}

TEST_F(ReminderServiceTest, AButtonWithAPageConnectedGoesToThePage) {
  std::string& page = connectPage();
  const Moment e = eye(start_ + 1min);
  replace({e, tears(start_ + 1min)});
  advanceTo(e.at);
  page.clear();
  notes_.press("eye", "later");
  settle();
  EXPECT_EQ(page, "action eye later\n");
  EXPECT_EQ(notes_.withdrawn, std::vector<std::string>{"eye"}) << "the host closes it itself";
  EXPECT_FALSE(service_.nextAlarm()) << "the page, not the host, sets the next one";
  notes_.press("tears", "done");
  settle();
  EXPECT_NE(page.find("action tears done\n"), std::string::npos);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ReminderServiceTest, AButtonWithNoPageGoesOnFromTheHost) {
  struct Case {
    Moment moment;
    const char* key;
    std::optional<milliseconds> next;  // after the press; none: the moment is dropped
  };
  const Case cases[] = {
      {eye(start_ + 1min), "done", 20min},          {eye(start_ + 1min), "later", 5min},
      {mindful(start_ + 1min), "done", 60min},      {mindful(start_ + 1min), "later", 5min},
      {tears(start_ + 1min), "done", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string kind{kindName(c.moment.kind)};
    RecordingNotifications notes;
    WallTime clock = start_;
    ReminderService service{io_, pages_, &notes, nullptr, [&clock] { return clock; }};
    service.replace({true, {c.moment}});
    settle();
    clock = c.moment.at + 30s;  // pressed half a minute after it came
    service.fireDue();
    ASSERT_EQ(notes.shown.size(), 1u) << kind;
    notes.press(kind, c.key);
    EXPECT_EQ(notes.withdrawn, std::vector<std::string>{kind}) << kind << " " << c.key;
    if (!c.next) {
      EXPECT_FALSE(service.nextAlarm()) << kind << " " << c.key;
      clock += 24h;
      service.fireDue();
      EXPECT_EQ(notes.shown.size(), 1u) << kind << ": dropped";
      continue;
    }
    const WallTime next = clock + *c.next;
    EXPECT_EQ(service.nextAlarm(), next) << kind << " " << c.key;
    clock = next - 1ms;
    service.fireDue();
    EXPECT_EQ(notes.shown.size(), 1u) << kind << ": not before its new time";
    clock = next;
    service.fireDue();
    EXPECT_EQ(notes.shown.size(), 2u) << kind << ": again at its new time";
  }
  EXPECT_TRUE(opened_.empty());
}

// While the user is away a break that falls due shows no notice; on the
// return it is shown when the absence was short, and dropped when the
// absence was the break (then, with no page connected, the host starts the
// break's period again). Other reminders are not held.
TEST_F(ReminderServiceTest, BreaksThatFallDueWhileTheUserIsAwayWaitForTheReturn) {
  struct Case {
    const char* name;
    bool pageConnected;
    bool countsAsBreak;
    std::size_t eyeNoticesAfterReturn;
    std::optional<milliseconds> nextEye;  // with no page: from the return
  };
  const Case cases[] = {
      {"short absence, page connected", true, false, 1, std::nullopt},
      {"long absence, page connected", true, true, 0, std::nullopt},
      {"short absence, no page", false, false, 1, std::nullopt},
      {"long absence, no page", false, true, 0, 20min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPages pages;
    pages.connected = c.pageConnected;
    RecordingNotifications notes;
    WallTime clock = start_;
    ReminderService service{io_, pages, &notes, nullptr, [&clock] { return clock; }};
    service.replace({true, {eye(start_ + 1min), nap(start_ + 2min)}});
    settle();
    service.userAway();
    clock = start_ + 3min;
    service.fireDue();
    settle();
    ASSERT_EQ(notes.shown.size(), 1u) << "the nap's end is not held";
    EXPECT_EQ(notes.shown.front().notice.kind, "nap");
    if (c.pageConnected) {
      EXPECT_NE(pages.heard.find(due(eye(start_ + 1min))), std::string::npos);
    }

    clock = start_ + 10min;
    service.userBack(c.countsAsBreak);
    settle();
    std::size_t eyeNotices = 0;
    for (const auto& shown : notes.shown) eyeNotices += shown.notice.kind == "eye";
    EXPECT_EQ(eyeNotices, c.eyeNoticesAfterReturn);
    if (c.nextEye) {
      EXPECT_EQ(service.nextAlarm(), clock + *c.nextEye);
    } else if (!c.pageConnected && !c.countsAsBreak) {
      EXPECT_FALSE(service.nextAlarm()) << "the shown break waits for its press";
    }
  }
}

// The history hears of each eye break and mindful pause that falls due
// before the page does, of each button pressed on a notice whether a page
// is connected or not, and of each break an absence counted as.
TEST_F(ReminderServiceTest, TellsTheHistoryOfBreaksDuePressedAndRestedThrough) {
  using H = RecordingHistory;
  RecordingHistory history{pages_};
  service_.useHistory(&history);
  connectPage();
  const Moment e = eye(start_ + 1min), m = mindful(start_ + 1min), t = tears(start_ + 1min);
  replace({e, m, t, nap(start_ + 1min)});
  advanceTo(e.at);
  EXPECT_EQ(history.heard, "due eye " + H::ms(e.at) + " before the page\ndue mindful " +
                               H::ms(m.at) + " before the page\n")
      << "tear doses and naps do not fall due as breaks";

  struct Press {
    const char* kind;
    const char* key;
    bool pageConnected;
  };
  const Press presses[] = {
      {"eye", "later", true}, {"mindful", "done", false}, {"tears", "done", true}};
  for (const auto& press : presses) {
    history.heard.clear();
    pages_.connected = press.pageConnected;
    notes_.press(press.kind, press.key);
    settle();
    EXPECT_EQ(history.heard, "pressed " + std::string{press.kind} + " " + H::ms(start_ + 1min) +
                                 " " + press.key + "\n");
  }
  history.heard.clear();
  pages_.connected = true;
  replace({eye(start_ + 2min)});
  advanceTo(start_ + 2min);
  history.heard.clear();
  notes_.press("eye", "default");
  settle();
  EXPECT_EQ(history.heard, "") << "a click on the notice itself is no outcome";
}

TEST_F(ReminderServiceTest, TellsTheHistoryOfTheBreaksAnAbsenceCountedAs) {
  struct Case {
    const char* name;
    bool pageConnected;
    bool countsAsBreak;
    bool heard;
  };
  const Case cases[] = {
      {"counted, page connected", true, true, true},
      {"counted, no page", false, true, true},
      {"did not count", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPages pages;
    pages.connected = c.pageConnected;
    RecordingHistory history{pages};
    WallTime clock = start_;
    ReminderService service{io_, pages, &notes_, nullptr, [&clock] { return clock; }};
    service.useHistory(&history);
    // The eye break falls due while away; the mindful pause is pending,
    // and one pending further than a period ahead (after a pause) is not
    // what the absence took the place of.
    const Moment e = eye(start_ + 1min), m = mindful(start_ + 30min);
    Moment later = mindful(start_ + 5h);
    service.replace({true, {e, m}});
    settle();
    service.userAway();
    clock = start_ + 10min;
    service.fireDue();
    settle();
    history.heard.clear();
    service.userBack(c.countsAsBreak);
    settle();
    EXPECT_EQ(history.heard, c.heard ? "rested eye " + RecordingHistory::ms(e.at) +
                                           "\nrested mindful " + RecordingHistory::ms(m.at) + "\n"
                                     : "");
    service.replace({true, {later}});
    settle();
    service.userAway();
    history.heard.clear();
    service.userBack(true);
    settle();
    EXPECT_EQ(history.heard, "") << "a break hours ahead";
  }
}

// While the user must not be disturbed, with the document's hold on, an eye
// break that falls due sends no `due` and shows no notice; when the quiet
// ends it comes once, unless time that counted as a break (a lock, a
// long blank screen) passed meanwhile. The tear dose and the nap's end
// come at their times, the dose's notice without sound. With the hold off
// the breaks come as if the user were free.
TEST_F(ReminderServiceTest, BreaksThatFallDueWhileTheUserMustNotBeDisturbedWaitForItsEnd) {
  struct Case {
    const char* name;
    bool pageConnected;
    bool holdBreaks;
    bool restedMeanwhile;
    bool heldAtItsTime;  // no `due` and no notice at the eye's time
    bool comesAtTheEnd;  // one `due` and one notice when the quiet ends
  };
  const Case cases[] = {
      {"held, page connected", true, true, false, true, true},
      {"held, no page", false, true, false, true, true},
      {"held, a break meanwhile, page connected", true, true, true, true, false},
      {"held, a break meanwhile, no page", false, true, true, true, false},
      {"hold turned off", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPages pages;
    pages.connected = c.pageConnected;
    RecordingNotifications notes;
    WallTime clock = start_;
    ReminderService service{io_, pages, &notes, nullptr, [&clock] { return clock; }};
    const Moment e = eye(start_ + 1min), t = tears(start_ + 2min), n = nap(start_ + 3min);
    service.replace({true, {e, t, n}, c.holdBreaks});
    settle();
    service.setQuiet(true);
    clock = start_ + 4min;
    service.fireDue();
    settle();
    const auto count = [&](std::string_view kind) {
      return std::ranges::count_if(notes.shown,
                                   [&](const auto& shown) { return shown.notice.kind == kind; });
    };
    EXPECT_EQ(count("eye"), c.heldAtItsTime ? 0 : 1);
    EXPECT_EQ(pages.heard.contains(due(e)), c.pageConnected && !c.heldAtItsTime);
    ASSERT_EQ(count("tears"), 1) << "a tear dose still comes";
    ASSERT_EQ(count("nap"), 1) << "a nap's end still comes";
    for (const auto& shown : notes.shown) {
      EXPECT_EQ(shown.notice.silent, c.holdBreaks && shown.notice.kind == "tears")
          << shown.notice.kind;
    }

    if (c.restedMeanwhile) {
      service.userAway();
      clock = start_ + 15min;
      service.userBack(true);
    }
    clock = start_ + 30min;
    pages.heard.clear();
    service.setQuiet(false);
    settle();
    const bool comes = c.comesAtTheEnd;
    EXPECT_EQ(count("eye"), comes || !c.heldAtItsTime ? 1 : 0);
    EXPECT_EQ(pages.heard, comes && c.pageConnected ? due(e) : "");
    service.setQuiet(true);
    service.setQuiet(false);
    EXPECT_EQ(count("eye"), comes || !c.heldAtItsTime ? 1 : 0) << "each held break comes once";
    if (c.restedMeanwhile && !c.pageConnected) {
      EXPECT_EQ(service.nextAlarm(), start_ + 15min + e.period)
          << "the host starts the period again from the return";
    }
  }
}

// What the page changes while a break is held: a new time for the break
// drops the held one (the new one is held in turn while the quiet lasts),
// and turning the hold off shows what it held at once, once.
TEST_F(ReminderServiceTest, ANewDocumentDuringTheQuietMovesOrReleasesTheHeldBreaks) {
  std::string& page = connectPage();
  const Moment e = eye(start_ + 1min), m = mindful(start_ + 1min);
  replace({e, m});
  service_.setQuiet(true);
  advanceTo(start_ + 2min);
  EXPECT_EQ(page, "");
  EXPECT_TRUE(notes_.shown.empty());

  // The page moved the eye break: the held one is gone, the new one waits.
  const Moment later = eye(start_ + 5min);
  replace({later, m});
  advanceTo(start_ + 6min);
  EXPECT_EQ(page, "");

  // The hold turned off: both come now, each once.
  replace({later, m}, true, false);
  EXPECT_EQ(page, due(m) + due(later));
  ASSERT_EQ(notes_.shown.size(), 2u);
  replace({later, m}, true, false);
  service_.setQuiet(false);
  settle();
  EXPECT_EQ(notes_.shown.size(), 2u);
  EXPECT_EQ(page, due(m) + due(later));
}

// The spans the page allows a break in (a pause, working hours): the page's
// own time and the host's, going on alone after a press or an absence that
// was the break, move to the next allowed time, or drop the break past the
// last span. Times from the start of the test.
// A host that starts from the kept document (at login, during a pause or
// outside working hours) moves the breaks it sets a period after its start
// into their spans.
TEST_F(ReminderServiceTest, AtStartTheKeptBreaksKeepToTheirSpans) {
  Moment kept = eye(start_ - 2h);
  kept.allowed = std::vector<AllowedSpan>{{start_ + 1h, start_ + 3h}};
  Moment free = mindful(start_ - 2h);
  replace({});
  service_.replace(resumeAtStart({true, {kept, free}}, start_));
  settle();
  EXPECT_EQ(service_.nextAlarm(), start_ + 1h) << "the mindful pause, a period after the start";
  advanceTo(start_ + 1h);
  EXPECT_EQ(service_.nextAlarm(), start_ + 1h + 20min)
      << "the eye break, a period after its span opens";
  advanceTo(start_ + 1h + 20min);
  ASSERT_EQ(notes_.shown.size(), 2u);
  EXPECT_EQ(notes_.shown[1].notice.kind, "eye");
}

TEST_F(ReminderServiceTest, AloneTheHostKeepsBreaksToTheAllowedSpans) {
  struct Case {
    const char* name;
    std::vector<AllowedSpan> allowed;
    milliseconds at;                     // the page's time for the eye break
    std::optional<milliseconds> first;   // when it comes; none: dropped
    const char* key;                     // then pressed a minute later; or "away"
    std::optional<milliseconds> second;  // when it comes next; none: dropped
  };
  const auto spans = [this](std::vector<std::pair<milliseconds, milliseconds>> ends) {
    std::vector<AllowedSpan> out;
    for (auto [from, to] : ends) out.push_back({start_ + from, start_ + to});
    return out;
  };
  const Case cases[] = {
      {"inside a span", spans({{0min, 3h}}), 1min, 1min, "done", 22min},
      {"not now inside a span", spans({{0min, 3h}}), 1min, 1min, "later", 7min},
      {"a page's time before the span", spans({{10min, 3h}}), 1min, 30min, "done", 51min},
      {"done past the span's end: a period after the next opens", spans({{0min, 10min}, {1h, 3h}}),
       1min, 1min, "done", 1h + 20min},
      {"not now past the span's end", spans({{0min, 5min}, {1h, 3h}}), 1min, 1min, "later",
       1h + 20min},
      {"done past the last span", spans({{0min, 10min}}), 1min, 1min, "done", std::nullopt},
      {"a page's time past the last span", spans({{0min, 10min}}), 20min, std::nullopt, "",
       std::nullopt},
      {"no span at all", {}, 1min, std::nullopt, "", std::nullopt},
      {"an absence that was the break, past the span's end", spans({{0min, 10min}, {1h, 3h}}), 1min,
       1min, "away", 1h + 20min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingNotifications notes;
    WallTime clock = start_;
    ReminderService service{io_, pages_, &notes, nullptr, [&clock] { return clock; }};
    Moment moment = eye(start_ + c.at);
    moment.allowed = c.allowed;
    service.replace({true, {moment, nap(start_ + 4h)}});
    settle();
    if (!c.first) {
      EXPECT_EQ(service.nextAlarm(), start_ + 4h) << "only the nap is left";
      continue;
    }
    EXPECT_EQ(service.nextAlarm(), start_ + *c.first);
    clock = start_ + *c.first;
    service.fireDue();
    if (std::string_view{c.key} == "away") {
      ASSERT_EQ(notes.shown.size(), 1u);
      service.userAway();
      clock += 1min;
      service.userBack(true);
    } else {
      ASSERT_EQ(notes.shown.size(), 1u);
      clock += 1min;
      notes.press("eye", c.key);
    }
    EXPECT_EQ(service.nextAlarm(), c.second ? start_ + *c.second : start_ + 4h);
    clock = start_ + 4h - 1ms;
    service.fireDue();
    EXPECT_EQ(notes.shown.size(), c.second ? 2u : 1u);
  }
}

// No page can raise its own tab: the browser brings a tab it opens to the
// front, so a click opens the page anew, for the reminder clicked.
TEST_F(ReminderServiceTest, ClickingTheNoticeOpensThePage) {
  const Moment n = nap(start_);
  replace({n});
  ASSERT_EQ(notes_.shown.size(), 1u);
  notes_.press("nap", "default");
  EXPECT_EQ(opened_, std::vector<std::string>{"nap"}) << "no page connected";
  EXPECT_EQ(notes_.withdrawn, std::vector<std::string>{"nap"});

  std::string& page = connectPage();
  const Moment e = eye(start_ + 1s);
  replace({e});
  advanceTo(e.at);
  page.clear();
  notes_.press("eye", "default");
  settle();
  EXPECT_EQ(opened_, (std::vector<std::string>{"nap", "eye"})) << "a page connected";
  EXPECT_EQ(page, "") << "the new page opens the dialog";

  // Without a browser to start, the live page is told, as it can do
  // little more than ask for focus.
  browserStarts_ = false;
  const Moment t = tears(start_ + 2s);
  replace({t});
  advanceTo(t.at);
  page.clear();
  notes_.press("tears", "default");
  settle();
  EXPECT_EQ(page, "open tears\n");
}

// What a page that takes the schedule over learns: each kind's time as the
// host holds it, moved by the host's own going on included.
TEST_F(ReminderServiceTest, HeldTellsEachKindsMomentAsTheHostHoldsIt) {
  EXPECT_EQ(service_.held(), R"({"moments":[]})");
  const Moment e = eye(start_ + 1min), n = nap(start_ + 2min);
  replace({e, n});
  const auto ms = [](WallTime at) { return std::to_string(at.time_since_epoch().count()); };
  EXPECT_EQ(service_.held(), R"({"moments":[{"kind":"eye","at":)" + ms(e.at) +
                                 R"(},{"kind":"nap","at":)" + ms(n.at) + "}]}");
  advanceTo(e.at);
  notes_.press("eye", "later");  // no page: the host postpones it itself
  settle();
  EXPECT_EQ(service_.held(), R"({"moments":[{"kind":"eye","at":)" + ms(e.at + 5min) +
                                 R"(},{"kind":"nap","at":)" + ms(n.at) + "}]}");
}

TEST_F(ReminderServiceTest, ANewDocumentTakesBackNoticesOfMomentsItChanged) {
  std::string& page = connectPage();
  const Moment e = eye(start_), t = tears(start_), n = nap(start_);
  replace({e, t, n});
  ASSERT_EQ(notes_.shown.size(), 3u);
  EXPECT_EQ(page, due(e) + due(t) + due(n)) << "moments already due fire at once";
  page.clear();

  // The page sends its schedule again: eye as it was, tears handled (a new
  // time), nap gone, a mindful pause new.
  const Moment later = tears(start_ + 1h), m = mindful(start_ + 1h);
  replace({e, later, m});
  EXPECT_EQ(notes_.withdrawn, (std::vector<std::string>{"tears", "nap"}));
  EXPECT_EQ(page, "") << "the eye break is not announced twice";
  EXPECT_EQ(service_.nextAlarm(), later.at);

  // Presses on notices taken back do nothing.
  notes_.press("tears", "done");
  settle();
  EXPECT_EQ(page, "");
  EXPECT_EQ(notes_.withdrawn.size(), 2u);

  replace({});
  EXPECT_EQ(notes_.withdrawn, (std::vector<std::string>{"tears", "nap", "eye"}));
  EXPECT_FALSE(service_.nextAlarm()) << "an empty document clears all";
}

TEST_F(ReminderServiceTest, TurningNotificationsOffTakesBackWhatIsShown) {
  const Moment e = eye(start_), t = tears(start_);
  replace({e, t});
  ASSERT_EQ(notes_.shown.size(), 2u);
  replace({e, t}, false);
  EXPECT_EQ(notes_.withdrawn, (std::vector<std::string>{"eye", "tears"}));
  EXPECT_EQ(notes_.shown.size(), 2u) << "nothing fires again";
}

// The real alarm on the real clock, with the service's own clock.
TEST(ReminderServiceAlarm, AMomentArrivesAsDueAtItsWallTime) {
  boost::asio::io_context io{1};
  RecordingPages pages;
  pages.connected = true;
  ReminderService service{io, pages, nullptr, nullptr};
  const Moment n = nap(wallNow() + 300ms);
  service.replace({true, {n}});
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (pages.heard.empty() && std::chrono::steady_clock::now() < limit) {
    io.run_one_until(limit);
  }
  const WallTime arrived = wallNow();
  EXPECT_EQ(pages.heard, due(n));
  EXPECT_GE(arrived, n.at);
  EXPECT_FALSE(service.nextAlarm());
}

}  // namespace
}  // namespace ovela
