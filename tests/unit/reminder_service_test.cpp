// The reminder service with a clock the test moves, a notifier that records
// what it is asked to show, and pages as recording streams on the event hub:
// what a moment's time brings (events, notices, or not), what each press
// does with and without a page, that only the live page hears and counts as
// in front, and what a new document takes back. One test runs the real alarm
// on the real clock.
#include "reminders/reminder_service.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fake_reply_stream.h"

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

Moment eye(WallTime at) {
  return {MomentKind::eye, at, "Eye break", "Look away", 20min, 5min, "Done", "Not now (5 min)"};
}
Moment mindful(WallTime at) {
  return {MomentKind::mindful, at, "Pause", "Breathe", 60min, 5min, "Done", "Later"};
}
Moment tears(WallTime at) {
  return {MomentKind::tears, at, "Tears", "A dose is due", {}, {}, "Done", ""};
}
Moment nap(WallTime at) { return {MomentKind::nap, at, "Nap over", "Wake up", {}, {}, "", ""}; }

std::string due(const Moment& moment) {
  return "event: due\ndata: {\"kind\":\"" + std::string{kindName(moment.kind)} +
         "\",\"at\":" + std::to_string(moment.at.time_since_epoch().count()) + "}\n\n";
}

class ReminderServiceTest : public ::testing::Test {
 protected:
  // A page connected to the hub; its body starts after its hello.
  std::shared_ptr<test::FakeReplyStream> connectPage() {
    auto page = std::make_shared<test::FakeReplyStream>(io_.get_executor());
    Request request;
    request.head.method(http::verb::get);
    boost::asio::post(
        io_, [start = std::get<Deferred>(hub_.connect(request)).start, page] { start(page); });
    settle();
    page->body.clear();
    return page;
  }

  void settle() {
    io_.restart();
    io_.poll();
  }

  void replace(std::vector<Moment> moments, bool notify = true) {
    service_.replace({notify, std::move(moments)});
    settle();
  }

  // Moves the clock to `to` and lets the service fire what has come.
  void advanceTo(WallTime to) {
    clock_ = to;
    service_.fireDue();
    settle();
  }

  boost::asio::io_context io_{1};
  EventHub hub_;
  RecordingNotifications notes_;
  int opened_ = 0;
  // An hour ahead of the system clock, so that the real alarm under the
  // service never fires before the test moves this clock.
  WallTime clock_ = wallNow() + 1h;
  const WallTime start_ = clock_;
  ReminderService service_{io_, hub_, &notes_, [this] { ++opened_; }, [this] { return clock_; }};
};

TEST_F(ReminderServiceTest, EachMomentFiresAtItsTimeWithItsNotice) {
  auto page = connectPage();
  const Moment e = eye(start_ + 20min), n = nap(start_ + 5min), t = tears(start_ + 5min + 1ms);
  replace({e, n, t});
  EXPECT_EQ(page->body, "") << "nothing before its time";
  EXPECT_EQ(service_.nextAlarm(), n.at);

  advanceTo(n.at);
  EXPECT_EQ(page->body, due(n));
  ASSERT_EQ(notes_.shown.size(), 1u);
  const Notice& napNotice = notes_.shown[0].notice;
  EXPECT_EQ(napNotice.kind, "nap");
  EXPECT_EQ(napNotice.title, "Nap over");
  EXPECT_EQ(napNotice.body, "Wake up");
  EXPECT_TRUE(napNotice.actions.empty());
  EXPECT_FALSE(napNotice.persistent);
  EXPECT_EQ(service_.nextAlarm(), t.at);

  // Two come at once: in the order of their times.
  page->body.clear();
  advanceTo(e.at + 1s);
  EXPECT_EQ(page->body, due(t) + due(e));
  ASSERT_EQ(notes_.shown.size(), 3u);
  const Notice& tearsNotice = notes_.shown[1].notice;
  EXPECT_TRUE(tearsNotice.persistent);
  ASSERT_EQ(tearsNotice.actions.size(), 1u);
  EXPECT_EQ(tearsNotice.actions[0].key, "done");
  const Notice& eyeNotice = notes_.shown[2].notice;
  EXPECT_TRUE(eyeNotice.persistent);
  ASSERT_EQ(eyeNotice.actions.size(), 2u);
  EXPECT_EQ(eyeNotice.actions[0].label, "Done");
  EXPECT_EQ(eyeNotice.actions[1].key, "later");
  EXPECT_EQ(eyeNotice.actions[1].label, "Not now (5 min)");
  EXPECT_FALSE(service_.nextAlarm()) << "nothing is pending, so no alarm is set";

  page->body.clear();
  advanceTo(e.at + 1h);
  EXPECT_EQ(page->body, "") << "a moment fires once";
}

TEST_F(ReminderServiceTest, NoNoticeWhileTheLivePageIsInFrontOrNotificationsAreOff) {
  struct Case {
    const char* name;
    int pages;          // s1 .. sN; the newest is the live one
    const char* front;  // the page in front, if any
    bool notify;
    bool shown;
  };
  const Case cases[] = {
      {"page behind, notify", 1, nullptr, true, true},
      {"page in front", 1, "s1", true, false},
      {"notify off", 1, nullptr, false, false},
      {"the live page in front", 2, "s2", true, false},
      {"only a page that stepped back in front", 2, "s1", true, true},
  };
  for (const auto& c : cases) {
    EventHub hub;
    RecordingNotifications notes;
    WallTime clock = start_;
    ReminderService service{io_, hub, &notes, nullptr, [&clock] { return clock; }};
    std::vector<std::shared_ptr<test::FakeReplyStream>> pages;
    for (int i = 0; i < c.pages; ++i) {
      auto page = std::make_shared<test::FakeReplyStream>(io_.get_executor());
      boost::asio::post(
          io_, [start = std::get<Deferred>(hub.connect(Request{})).start, page] { start(page); });
      pages.push_back(page);
    }
    settle();
    if (c.front) {
      ASSERT_TRUE(hub.presence(c.front, true));
    }
    const Moment e = eye(start_ + 1min);
    service.replace({c.notify, {e}});
    settle();
    clock = e.at;
    service.fireDue();
    settle();
    EXPECT_NE(pages.back()->body.find(due(e)), std::string::npos)
        << c.name << ": the live page always hears";
    EXPECT_EQ(notes.shown.size(), c.shown ? 1u : 0u) << c.name;
  }
}

TEST_F(ReminderServiceTest, DueActionAndOpenGoToTheLivePageAlone) {
  auto older = connectPage();
  auto newer = connectPage();
  older->body.clear();
  const Moment e = eye(start_ + 1min), n = nap(start_ + 2min);
  replace({e, n});
  advanceTo(e.at);
  EXPECT_EQ(newer->body, due(e));
  EXPECT_EQ(older->body, "") << "the page that stepped back does not remind";

  // "Use this tab" on the older page: from then on it alone hears.
  ASSERT_TRUE(hub_.makeLive("s1"));
  settle();
  older->body.clear();
  newer->body.clear();
  notes_.press("eye", "done");
  advanceTo(n.at);
  notes_.press("nap", "default");
  settle();
  EXPECT_EQ(older->body, "event: action\ndata: {\"kind\":\"eye\",\"action\":\"done\"}\n\n" +
                             due(n) + "event: open\ndata: {\"kind\":\"nap\"}\n\n");
  EXPECT_EQ(newer->body, "");
  EXPECT_EQ(opened_, 0);
}

TEST_F(ReminderServiceTest, WithoutANotifierOnlyThePagesHear) {
  ReminderService service{io_, hub_, nullptr, nullptr, [this] { return clock_; }};
  auto page = connectPage();
  const Moment n = nap(start_);
  service.replace({true, {n}});
  settle();
  EXPECT_EQ(page->body, due(n));
}

TEST_F(ReminderServiceTest, AButtonWithAPageConnectedGoesToThePage) {
  auto page = connectPage();
  const Moment e = eye(start_ + 1min);
  replace({e, tears(start_ + 1min)});
  advanceTo(e.at);
  page->body.clear();
  notes_.press("eye", "later");
  settle();
  EXPECT_EQ(page->body, "event: action\ndata: {\"kind\":\"eye\",\"action\":\"later\"}\n\n");
  EXPECT_EQ(notes_.withdrawn, std::vector<std::string>{"eye"}) << "the host closes it itself";
  EXPECT_FALSE(service_.nextAlarm()) << "the page, not the host, sets the next one";
  notes_.press("tears", "done");
  settle();
  EXPECT_NE(page->body.find("{\"kind\":\"tears\",\"action\":\"done\"}"), std::string::npos);
  EXPECT_EQ(opened_, 0);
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
    ReminderService service{io_, hub_, &notes, nullptr, [&clock] { return clock; }};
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
  EXPECT_EQ(opened_, 0);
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
    EventHub hub;
    RecordingNotifications notes;
    WallTime clock = start_;
    ReminderService service{io_, hub, &notes, nullptr, [&clock] { return clock; }};
    std::shared_ptr<test::FakeReplyStream> page;
    if (c.pageConnected) {
      page = std::make_shared<test::FakeReplyStream>(io_.get_executor());
      Request request;
      request.head.method(http::verb::get);
      boost::asio::post(
          io_, [start = std::get<Deferred>(hub.connect(request)).start, page] { start(page); });
      settle();
    }
    service.replace({true, {eye(start_ + 1min), nap(start_ + 2min)}});
    settle();
    service.userAway();
    clock = start_ + 3min;
    service.fireDue();
    settle();
    ASSERT_EQ(notes.shown.size(), 1u) << "the nap's end is not held";
    EXPECT_EQ(notes.shown.front().notice.kind, "nap");
    if (page) {
      EXPECT_NE(page->body.find(due(eye(start_ + 1min))), std::string::npos);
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
    if (page) page->leave();
    settle();
  }
}

TEST_F(ReminderServiceTest, ClickingTheNoticeOpensThePageOrTellsIt) {
  const Moment n = nap(start_);
  replace({n});
  ASSERT_EQ(notes_.shown.size(), 1u);
  notes_.press("nap", "default");
  EXPECT_EQ(opened_, 1) << "no page connected: the browser is opened";
  EXPECT_EQ(notes_.withdrawn, std::vector<std::string>{"nap"});

  auto page = connectPage();
  const Moment e = eye(start_ + 1s);
  replace({e});
  advanceTo(e.at);
  page->body.clear();
  notes_.press("eye", "default");
  settle();
  EXPECT_EQ(page->body, "event: open\ndata: {\"kind\":\"eye\"}\n\n");
  EXPECT_EQ(opened_, 1) << "no second tab";
}

TEST_F(ReminderServiceTest, ANewDocumentTakesBackNoticesOfMomentsItChanged) {
  auto page = connectPage();
  const Moment e = eye(start_), t = tears(start_), n = nap(start_);
  replace({e, t, n});
  ASSERT_EQ(notes_.shown.size(), 3u);
  EXPECT_EQ(page->body, due(e) + due(t) + due(n)) << "moments already due fire at once";
  page->body.clear();

  // The page sends its schedule again: eye as it was, tears handled (a new
  // time), nap gone, a mindful pause new.
  const Moment later = tears(start_ + 1h), m = mindful(start_ + 1h);
  replace({e, later, m});
  EXPECT_EQ(notes_.withdrawn, (std::vector<std::string>{"tears", "nap"}));
  EXPECT_EQ(page->body, "") << "the eye break is not announced twice";
  EXPECT_EQ(service_.nextAlarm(), later.at);

  // Presses on notices taken back do nothing.
  notes_.press("tears", "done");
  settle();
  EXPECT_EQ(page->body, "");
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
  EventHub hub;
  ReminderService service{io, hub, nullptr, nullptr};
  auto page = std::make_shared<test::FakeReplyStream>(io.get_executor());
  boost::asio::post(
      io, [start = std::get<Deferred>(hub.connect(Request{})).start, page] { start(page); });
  const Moment n = nap(wallNow() + 300ms);
  service.replace({true, {n}});
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (page->body.find("event: due") == std::string::npos &&
         std::chrono::steady_clock::now() < limit) {
    io.run_one_until(limit);
  }
  const WallTime arrived = wallNow();
  EXPECT_NE(page->body.find(due(n)), std::string::npos);
  EXPECT_GE(arrived, n.at);
  EXPECT_FALSE(service.nextAlarm());
}

}  // namespace
}  // namespace ovela
