// The desktop notifier against a real session bus and notification service:
// dbus-daemon, Xvfb and dunst, started for each test by its DesktopBench.
#include "desktop/desktop_notifier.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "desktop_bench.h"

namespace ovela {
namespace {

using test::DesktopBench;
using test::runLoopUntil;
using test::SilentService;
using namespace std::chrono_literals;

// Long enough for a busy machine; the conditions are met in milliseconds.
constexpr auto kWaitLimit = std::chrono::milliseconds{5000};

// Sleeps between checks and runs no event loop, so it suits conditions met by other processes: the
// service, the bus, the monitor. While it waits, nothing the notifier has received is handled; use
// runUntil where the notifier itself must act. The condition is tried before the deadline, so one
// that already holds returns at once.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The kind "eye" ties the notice to later show and withdraw calls. The keys "done" and "later" are
// what a press reports; the labels are only what the user reads.
Notice eyeNotice(std::string title = "Eye break",
                 std::string body = "Look at something 6 m away for 20 seconds.") {
  return Notice{
      "eye", std::move(title), std::move(body), {{"done", "Done"}, {"later", "Not now (5 min)"}}};
}

// The strings of a record's arguments, in order.
std::vector<std::string> stringArgs(const test::BusRecord& record) {
  std::vector<std::string> strings;
  // Takes every string in the printed call, hint names and string hint values included. Numbers
  // and booleans are left out, so a hint with such a value adds only its name to the list.
  for (std::size_t at = record.args.find("string \""); at != std::string::npos;
       at = record.args.find("string \"", at)) {
    // 8 is the length of the text searched for, which leaves `at` on the first character of the
    // value. The value ends at a quote followed by a line break, so a quote inside the text does
    // not cut it short.
    at += 8;
    const auto end = record.args.find("\"\n", at);
    strings.push_back(record.args.substr(at, end - at));
  }
  return strings;
}

// Gives the unique bus name of the connection that sent the message: a head holding "sender=:1.5 "
// gives ":1.5". 7 is the length of "sender=".
std::string senderOf(const test::BusRecord& record) {
  const auto at = record.head.find("sender=") + 7;
  return record.head.substr(at, record.head.find(' ', at) - at);
}

// Gives each test a running service and a notifier that is ready for it. The loop has no thread of
// its own: the notifier reads its connection only while a test runs io_, which lets a test decide
// what has piled up before the notifier looks.
class DesktopNotifierTest : public ::testing::Test {
 protected:
  // The bench has to come first, because the notifier looks for the session bus while it is being
  // constructed. Waiting for ready() means the notices of a test go out at once and do not queue
  // for the service's first answer.
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::withNotifications));
    bench_.emplace(DesktopBench::Parts::withNotifications);
    ASSERT_EQ(bench_->failure(), "");
    notifier_ = std::make_unique<DesktopNotifier>(io_);
    ASSERT_TRUE(runUntil([&] { return notifier_->ready(); })) << "the service did not answer";
  }

  bool runUntil(const std::function<bool()>& condition) { return runLoopUntil(io_, condition); }

  // The callback keeps a reference to the test's vector, so the loop must not run once that vector
  // is gone: notifier_ belongs to the fixture and outlives the test body. The key is copied into a
  // string and does not depend on the view afterwards.
  Notifications::OnAction recordInto(std::vector<std::string>& presses) {
    return [&presses](std::string_view key) { presses.emplace_back(key); };
  }

  // Returns copies of what the monitor has written down so far, in its order. Traffic that comes
  // later needs a new call, which is why the waiting conditions call this each time.
  std::vector<test::BusRecord> records(std::string_view kind, std::string_view member) const {
    std::vector<test::BusRecord> matching;
    for (auto& record : bench_->monitored())
      if (record.is(kind, member)) matching.push_back(record);
    return matching;
  }

  // Whether the service said it closed notice `id` because it was asked to
  // (reason 3, CloseNotification).
  bool closedOnRequest(const std::string& id) const {
    // The line break after the id makes the match exact: notice 1 is not found in the record of
    // notice 11.
    for (const auto& record : records("signal", "NotificationClosed"))
      if (record.args.contains("uint32 " + id + "\n   uint32 3\n")) return true;
    return false;
  }

  // Whether the bus carried the reply to `call`.
  bool answered(const test::BusRecord& call) const {
    // The leading space keeps "reply_serial=" from matching, and 8 is the length of " serial=".
    // Serials are counted per connection, so the reply must also be addressed to the caller; the
    // space after the destination keeps :1.5 apart from :1.50.
    const auto at = call.head.find(" serial=") + 8;
    const std::string serial = call.head.substr(at, call.head.find(' ', at) - at);
    for (const auto& record : bench_->monitored())
      if (record.head.starts_with("method return") &&
          record.head.contains("destination=" + senderOf(call) + " ") &&
          record.head.contains("reply_serial=" + serial))
        return true;
    return false;
  }

  // Counts each time the service showed something, replacements included. What is on the screen
  // now is displayedCount(): three shows of which one replaced another give 3 here and 2 there.
  std::size_t shownCount() const { return bench_->shown().size(); }

  boost::asio::io_context io_;
  // Keeps the loop from running out of work. Without it, a loop with nothing pending would stop,
  // and later run_for or poll calls would return at once.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  std::optional<DesktopBench> bench_;
  // Declared last and so destroyed first, while the bus, the service and the loop it uses still
  // exist.
  std::unique_ptr<DesktopNotifier> notifier_;
};

// What the service is asked to show, and what it shows, for each sort of
// notice the reminders make.
struct ShowCase {
  const char* name;
  Notice notice;
  std::string body;  // as sent and shown
  // Each entry is a label, a space and a key. Labels may hold spaces, so the split is at the last
  // one: "Not now (5 min) later" is the label "Not now (5 min)" and the key "later".
  std::vector<std::string> menu;
};

// GoogleTest finds this by argument type and prints the case's name in place of the bytes of the
// struct.
void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

class ShowsTest : public DesktopNotifierTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ShowsTest, TheServiceShowsTheNoticeAsGiven) {
  const ShowCase& c = GetParam();
  std::vector<std::string> presses;
  notifier_->show(c.notice, recordInto(presses));
  ASSERT_TRUE(runUntil([&] { return shownCount() == 1; })) << "dunst showed nothing";

  const auto shown = bench_->shown().front();
  EXPECT_EQ(shown.appName, "Ovela");
  EXPECT_EQ(shown.summary, c.notice.title);
  EXPECT_EQ(shown.body, c.body);
  EXPECT_EQ(shown.urgency, "NORMAL");
  EXPECT_EQ(shown.desktopEntry, "example.norvex.Ovela");
  // Every notice stays until the user sees it, whatever the service's own
  // expiry (dunst's is 10 s).
  EXPECT_EQ(shown.timeout, "0");

  // The call itself: app_name, app_icon, summary, body, the actions after
  // "default", then the hints; dunst plays no sounds, so no sound-name.
  // The bus monitor may write the call down after the service has shown it.
  ASSERT_TRUE(waitFor([&] { return !records("method call", "Notify").empty(); }));
  // The exact count also rules out a notice sent twice.
  const auto notify = records("method call", "Notify");
  ASSERT_EQ(notify.size(), 1u);
  std::vector<std::string> want{"Ovela",        "example.norvex.Ovela",
                                c.notice.title, escapeMarkup(c.notice.body),
                                "default",      "Ovela"};
  // Actions travel as a flat list of key and label in turn, in the notice's own order.
  for (const auto& action : c.notice.actions) {
    want.push_back(action.key);
    want.push_back(action.label);
  }
  // "desktop-entry" is followed by its value, while "urgency" stands alone because its value is a
  // byte, checked separately below.
  for (const char* hint : {"desktop-entry", "example.norvex.Ovela", "urgency"})
    want.emplace_back(hint);
  // Comparing the whole list also proves that no other string hint was sent, a sound name among
  // them.
  EXPECT_EQ(stringArgs(notify.front()), want);
  // Zero means that the call replaces nothing, as it should for the first notice of a kind.
  EXPECT_TRUE(notify.front().args.contains("   uint32 0\n")) << "replaces_id";
  EXPECT_TRUE(notify.front().args.contains("byte 1\n")) << "urgency normal";
  // The last argument is the expiry, and 0 asks the service never to expire the notice.
  EXPECT_TRUE(notify.front().args.ends_with("   int32 0\n")) << notify.front().args;

  // The buttons as the user gets them (dunst's menu, picking none).
  ASSERT_TRUE(bench_->press("no such key"));
  // The menu is written by another process, so it may come a little after press() returns.
  ASSERT_TRUE(waitFor([&] { return !bench_->lastMenu().empty(); }));
  auto menu = bench_->lastMenu();
  // Both lists are sorted, as the order of the menu's lines is not what is tested.
  std::ranges::sort(menu);
  std::vector<std::string> wantMenu;
  // Builds the line dunst offers for each button. For notice 1 titled "Eye break", "Not now (5
  // min) later" becomes "#Not now (5 min) (Eye break) [1,later]".
  for (const auto& line : c.menu)
    wantMenu.push_back("#" + line.substr(0, line.rfind(' ')) + " (" + c.notice.title + ") [" +
                       shown.id + "," + line.substr(line.rfind(' ') + 1) + "]");
  std::ranges::sort(wantMenu);
  EXPECT_EQ(menu, wantMenu);
  EXPECT_TRUE(presses.empty());
}

// The markup case carries its escaped body as a literal, so escapeMarkup is checked against fixed
// text and not only against itself. The notices without actions still have the default one. The
// case names become parts of test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Notices, ShowsTest,
    ::testing::Values(
        ShowCase{"eyeBreakWithMarkup",
                 eyeNotice("Eye break", "Look <b>6 m</b> away & blink > twice <a href=x>"),
                 "Look &lt;b&gt;6 m&lt;/b&gt; away &amp; blink &gt; twice &lt;a href=x&gt;",
                 {"Ovela default", "Done done", "Not now (5 min) later"}},
        ShowCase{"tearDose",
                 Notice{"tears", "Tear drops", "Time for your drops.", {{"done", "Done"}}},
                 "Time for your drops.",
                 {"Ovela default", "Done done"}},
        ShowCase{"napEndStays",
                 Notice{"nap", "Nap over", "Time to get up.", {}},
                 "Time to get up.",
                 {"Ovela default"}},
        ShowCase{"countdownEndStays",
                 Notice{"countdown", "Countdown over", "Your countdown has ended.", {}},
                 "Your countdown has ended.",
                 {"Ovela default"}}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// A press, as the user makes it: a button from dunst's menu, or a click on
// the notice itself (its default action).
class PressTest : public DesktopNotifierTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PressTest, APressReachesOnActionOnceAndTheNotifierClosesTheNotice) {
  const std::string key = GetParam();
  std::vector<std::string> presses;
  notifier_->show(eyeNotice(), recordInto(presses));
  ASSERT_TRUE(runUntil([&] { return shownCount() == 1; }));
  const std::string id = bench_->shown().front().id;

  // The default action has no button of its own to pick here; it is made by clicking the notice.
  ASSERT_TRUE(key == "default" ? bench_->click() : bench_->press(key));
  ASSERT_TRUE(runUntil([&] { return !presses.empty(); })) << "no press arrived";
  // Dunst leaves a notice up after a press: it goes because we close it.
  EXPECT_TRUE(runUntil([&] { return closedOnRequest(id); }));
  EXPECT_EQ(bench_->displayedCount(), 0);
  const auto notify = records("method call", "Notify");
  const auto closes = records("method call", "CloseNotification");
  // One close request, from the same connection that sent the notice, shows that the notifier
  // itself took it down, and did so once.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(senderOf(closes.front()), senderOf(notify.front()));
  // Leaves time for a second report of the same press to arrive before the exact comparison.
  io_.run_for(50ms);
  EXPECT_EQ(presses, std::vector<std::string>{key});
}

INSTANTIATE_TEST_SUITE_P(Keys, PressTest, ::testing::Values("done", "later", "default"),
                         [](const auto& testInfo) { return std::string{testInfo.param}; });

// Two presses are possible because dunst leaves the notice up after the first. The waits between
// them are waitFor and not runUntil: running the loop there would let the notifier close the
// notice before the second press.
TEST_F(DesktopNotifierTest, OnlyTheFirstOfTwoPressesCounts) {
  std::vector<std::string> presses;
  notifier_->show(eyeNotice(), recordInto(presses));
  ASSERT_TRUE(runUntil([&] { return shownCount() == 1; }));

  // Both presses reach the notifier's connection before it reads either.
  const auto invoked = [&] { return records("signal", "ActionInvoked").size(); };
  ASSERT_TRUE(bench_->press("done"));
  ASSERT_TRUE(waitFor([&] { return invoked() == 1; }));
  ASSERT_TRUE(bench_->press("later"));
  ASSERT_TRUE(waitFor([&] { return invoked() == 2; }));

  // Only now does the loop run and find both signals in order. The first one uses up the notice,
  // so "later" has nothing left to report to.
  ASSERT_TRUE(runUntil([&] { return bench_->displayedCount() == 0; }));
  io_.run_for(50ms);
  EXPECT_EQ(presses, std::vector<std::string>{"done"});
}

// What another program sends to look like the notification service, or
// the bus: to everyone, or to the notifier's connection alone ({host}),
// about the notice shown ({id}).
struct FakeCase {
  const char* name;
  // A signal addressed to one connection is delivered there whatever that connection has
  // subscribed to. Match rules alone therefore cannot keep it out, and the notifier has to check
  // the sender itself.
  bool toTheNotifier;
  // The member must stay at index 1, where the test takes the signal's name from.
  std::vector<std::string> signal;  // dbus-send's path, member and arguments
};

void PrintTo(const FakeCase& c, std::ostream* os) { *os << c.name; }

class FakeSignalTest : public DesktopNotifierTest,
                       public ::testing::WithParamInterface<FakeCase> {};

TEST_P(FakeSignalTest, ASignalFromAnotherProgramIsIgnored) {
  const FakeCase& c = GetParam();
  std::vector<std::string> presses;
  notifier_->show(eyeNotice(), recordInto(presses));
  ASSERT_TRUE(runUntil([&] { return shownCount() == 1; }));
  const std::string id = bench_->shown().front().id;
  // The bus monitor may write the call down after the service has shown it.
  ASSERT_TRUE(waitFor([&] { return !records("method call", "Notify").empty(); }));
  // The notifier's unique name is not known beforehand; it is read from the call that it made.
  const std::string host = senderOf(records("method call", "Notify").front());

  std::vector<std::string> send{"dbus-send", "--type=signal"};
  if (c.toTheNotifier) send.push_back("--dest=" + host);
  // A copy, because the parameter is shared and constant while {id} is filled in for this run
  // only. 4 is the length of "{id}".
  for (std::string arg : c.signal) {
    if (const auto at = arg.find("{id}"); at != std::string::npos) arg.replace(at, 4, id);
    send.push_back(arg);
  }
  // Keeps what follows the last dot: "org.freedesktop.Notifications.ActionInvoked" gives
  // "ActionInvoked", the form in which the monitor's records are searched.
  const std::string member = c.signal[1].substr(c.signal[1].rfind('.') + 1);
  // Not the bus's own, which tell of dbus-send's connection.
  const auto seen = [&] {
    return std::ranges::count_if(records("signal", member), [](const auto& record) {
      return senderOf(record) != "org.freedesktop.DBus";
    });
  };
  // Signals of this name may already be on record, so the wait is for one more than before and not
  // for a fixed number.
  const auto before = seen();
  ASSERT_EQ(bench_->runTool(send), 0);
  // Makes sure that the fake has passed through the bus before the real press is made, without
  // letting the notifier read anything yet.
  ASSERT_TRUE(waitFor([&] { return seen() == before + 1; }));
  // The real press comes after it on the notifier's connection.
  ASSERT_TRUE(bench_->press("later"));
  ASSERT_TRUE(runUntil([&] { return !presses.empty(); }));
  io_.run_for(50ms);
  // A fake press taken for real would put "done" in the list ahead of "later".
  EXPECT_EQ(presses, std::vector<std::string>{"later"});
}

// The two press cases differ only in whether the signal is addressed. The other two claim that the
// notice was closed and that the service's name has passed to another connection, either of which
// could make a notifier that believed it lose track of the notice on show.
INSTANTIATE_TEST_SUITE_P(
    Fakes, FakeSignalTest,
    ::testing::Values(
        FakeCase{"pressToEveryone",
                 false,
                 {"/org/freedesktop/Notifications", "org.freedesktop.Notifications.ActionInvoked",
                  "uint32:{id}", "string:done"}},
        FakeCase{"pressToTheNotifier",
                 true,
                 {"/org/freedesktop/Notifications", "org.freedesktop.Notifications.ActionInvoked",
                  "uint32:{id}", "string:done"}},
        FakeCase{"closedToTheNotifier",
                 true,
                 {"/org/freedesktop/Notifications",
                  "org.freedesktop.Notifications.NotificationClosed", "uint32:{id}", "uint32:2"}},
        FakeCase{"newOwnerToTheNotifier",
                 true,
                 {"/org/freedesktop/DBus", "org.freedesktop.DBus.NameOwnerChanged",
                  "string:org.freedesktop.Notifications", "string:", "string::1.999"}}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// Each kind has its own notice, and withdrawing a kind with nothing on show must send nothing.
TEST_F(DesktopNotifierTest, WithdrawClosesOnlyThatKindsNotice) {
  std::vector<std::string> presses;
  notifier_->show(eyeNotice(), recordInto(presses));
  notifier_->show(Notice{"tears", "Tear drops", "Time for your drops.", {{"done", "Done"}}},
                  recordInto(presses));
  ASSERT_TRUE(runUntil([&] { return shownCount() == 2 && bench_->displayedCount() == 2; }));
  // Looked up by title, so the test does not rely on which notice the service showed first.
  std::map<std::string, std::string> ids;
  for (const auto& shown : bench_->shown()) ids[shown.summary] = shown.id;

  notifier_->withdraw("eye");
  ASSERT_TRUE(runUntil([&] { return closedOnRequest(ids["Eye break"]); }));
  EXPECT_EQ(bench_->displayedCount(), 1);
  notifier_->withdraw("eye");        // shown no more
  notifier_->withdraw("countdown");  // never shown
  // This real close also marks the end of the two calls before it. All go out on one connection in
  // order, so once it has taken effect, anything they had sent would be on record too.
  notifier_->withdraw("tears");
  ASSERT_TRUE(runUntil([&] { return closedOnRequest(ids["Tear drops"]); }));
  EXPECT_EQ(bench_->displayedCount(), 0);
  // Four withdrawals, two closes: the repeated "eye" and the unknown "countdown" add none.
  EXPECT_EQ(records("method call", "CloseNotification").size(), 2u);
  EXPECT_TRUE(presses.empty());
}

TEST_F(DesktopNotifierTest, ANoticeWithdrawnBeforeTheServiceAnsweredIsClosedWhenItDoes) {
  std::vector<std::string> presses;
  notifier_->show(eyeNotice(), recordInto(presses));
  // The loop has not run since show(), so the notifier cannot know the notice's id yet: it comes
  // with the service's reply. The withdrawal has to be remembered until then, as a close request
  // needs the id.
  notifier_->withdraw("eye");
  ASSERT_TRUE(
      runUntil([&] { return shownCount() == 1 && closedOnRequest(bench_->shown()[0].id); }));
  EXPECT_EQ(bench_->displayedCount(), 0);
}

// Once the first notice's id is known, the second show of the kind passes it on, and the service
// puts the new text in the same place. Another kind must get an id of its own.
TEST_F(DesktopNotifierTest, ShowingAKindAgainReplacesItsNotice) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  std::vector<std::string> tears;
  notifier_->show(eyeNotice("Eye break"), recordInto(first));
  ASSERT_TRUE(runUntil([&] { return shownCount() == 1; }));
  notifier_->show(eyeNotice("Eye break again"), recordInto(second));
  ASSERT_TRUE(runUntil([&] { return shownCount() == 2; }));
  notifier_->show(Notice{"tears", "Tear drops", "", {{"done", "Done"}}}, recordInto(tears));
  ASSERT_TRUE(runUntil([&] { return shownCount() == 3; }));

  const auto shown = bench_->shown();
  EXPECT_EQ(shown[1].id, shown[0].id) << "the eye break's notice was not replaced";
  EXPECT_EQ(shown[1].summary, "Eye break again");
  EXPECT_NE(shown[2].id, shown[0].id);
  // Three shows but two notices on screen, since the second took the place of the first.
  EXPECT_EQ(bench_->displayedCount(), 2);

  // Two notices are up, so the press names the one it means. The id is shared by both eye breaks;
  // the callback of the later show is the one that must hear of it.
  ASSERT_TRUE(bench_->press("done", shown[0].id));
  ASSERT_TRUE(runUntil([&] { return !second.empty(); }));
  io_.run_for(50ms);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<std::string>{"done"});
  EXPECT_TRUE(tears.empty());
}

// With no answer read between the two calls, the second has no id to replace, so the service shows
// both. The older one is closed when its id arrives, and its callback must stay silent.
TEST_F(DesktopNotifierTest, AKindShownTwiceBeforeTheServiceAnsweredEndsAsOneNotice) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  notifier_->show(eyeNotice("Eye break"), recordInto(first));
  notifier_->show(eyeNotice("Eye break again"), recordInto(second));
  ASSERT_TRUE(runUntil([&] {
    const auto shown = bench_->shown();
    return shown.size() == 2 && closedOnRequest(shown[0].id);
  }));
  // The press below names no notice, so there must be just one left for it to land on.
  ASSERT_EQ(bench_->displayedCount(), 1);

  ASSERT_TRUE(bench_->press("later"));
  ASSERT_TRUE(runUntil([&] { return !second.empty(); }));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<std::string>{"later"});
}

TEST_F(DesktopNotifierTest, TheNoticesGoWithTheNotifier) {
  notifier_->show(eyeNotice(), {});
  notifier_->show(Notice{"nap", "Nap over", "", {}}, {});
  ASSERT_TRUE(runUntil([&] { return bench_->displayedCount() == 2; }));
  notifier_.reset();
  // The loop is not run again after the reset, so the notices have to go without any handler being
  // called.
  EXPECT_TRUE(waitFor([&] { return bench_->displayedCount() == 0; }));
}

TEST_F(DesktopNotifierTest, AnIdleConnectionNeverWakesTheLoop) {
  notifier_->show(eyeNotice(), {});
  ASSERT_TRUE(runUntil([&] { return shownCount() == 1; }));
  // Once the service's answer is on the notifier's connection, the loop has
  // that answer to read and nothing after it.
  ASSERT_TRUE(waitFor([&] {
    const auto calls = records("method call", "Notify");
    return !calls.empty() && answered(calls.front());
  }));
  // Runs whatever is ready now, without waiting, until a pass finds nothing.
  while (io_.poll() > 0) {
  }
  // run_for returns the number of handlers it ran. The work guard keeps the loop waiting for the
  // full 500 ms, so zero means that nothing woke it, and not that it had stopped early.
  EXPECT_EQ(io_.run_for(500ms), 0u) << "handlers ran on an idle connection";
}

// Without a usable bus, the notifier says why, in one line for the host's
// log.
struct NoBusCase {
  const char* name;
  std::map<std::string, std::string> env;  // "" unsets
  // The text between "desktop notifications off: " and the end of the line.
  std::string message;
};

void PrintTo(const NoBusCase& c, std::ostream* os) { *os << c.name; }

class NoBusTest : public ::testing::TestWithParam<NoBusCase> {
 protected:
  // The environment belongs to the whole process, so each variable is saved before it is changed
  // and put back by TearDown for the tests that follow.
  void SetUp() override {
    for (const auto& [name, value] : GetParam().env) {
      // The value is copied before the variable is changed, since getenv's pointer may not survive
      // that. A variable that was not set is kept as nullopt, so that it is unset again later and
      // not left as an empty one.
      if (const char* old = std::getenv(name.c_str()))
        saved_[name] = old;
      else
        saved_[name] = std::nullopt;
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_P(NoBusTest, TheNotifierSaysWhyThereAreNoNotifications) {
  // This loop is never run: the reason has to be logged by the time the constructor returns.
  boost::asio::io_context io;
  ::testing::internal::CaptureStderr();
  DesktopNotifier notifier{io};
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(notifier.ready());
  // Only the end is compared, because the line begins with a prefix that this test does not fix.
  EXPECT_TRUE(log.ends_with(" desktop notifications off: " + GetParam().message + "\n")) << log;
}

// An address that is set is used as it is. Without one, the path is built from the runtime
// directory: /nonexistent/run gives unix:path=/nonexistent/run/bus. Only when both are missing is
// there nothing to try, and the message names both variables.
INSTANTIATE_TEST_SUITE_P(
    Environments, NoBusTest,
    ::testing::Values(
        NoBusCase{"addressOfNoSocket",
                  {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ovela-test-bus"}},
                  "connecting to the session bus at unix:path=/nonexistent/ovela-test-bus: No "
                  "such file or directory"},
        NoBusCase{"runtimeDirWithoutBus",
                  {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", "/nonexistent/run"}},
                  "connecting to the session bus at unix:path=/nonexistent/run/bus: No such "
                  "file or directory"},
        NoBusCase{"noAddressAtAll",
                  {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", ""}},
                  "no session bus: neither $DBUS_SESSION_BUS_ADDRESS nor $XDG_RUNTIME_DIR is "
                  "set"},
        NoBusCase{"malformedAddress",
                  {{"DBUS_SESSION_BUS_ADDRESS", "nowhere"}},
                  "connecting to the session bus at nowhere: Connection refused"}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// What the host writes to standard error while it lives.
class LogCapture {
 public:
  // GoogleTest allows one capture of standard error at a time. Declare this before the notifier,
  // or the lines that its constructor writes are missed.
  LogCapture() { ::testing::internal::CaptureStderr(); }
  // Ends the capture even when a failed assertion leaves the test early; otherwise the next test
  // to start one would abort.
  ~LogCapture() { text(); }
  // Ends the capture at the first call; the text so far.
  const std::string& text() {
    // The capture can be collected only once, so the text is kept for later calls. Whatever is
    // written after the first call is not in it.
    if (!ended_) {
      text_ = ::testing::internal::GetCapturedStderr();
      ended_ = true;
    }
    return text_;
  }

 private:
  std::string text_;
  bool ended_ = false;
};

// Makes no notifier: the tests here need their own time limits, and one of them needs a silent
// service on the bus before the notifier starts.
class BusOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::busOnly));
    bench_.emplace(DesktopBench::Parts::busOnly);
    ASSERT_EQ(bench_->failure(), "");
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  std::optional<DesktopBench> bench_;
};

// A silent notice (a tear dose while the user must not be disturbed) asks
// for no sound and tells the service to play none of its own.
TEST(SoundTest, TheAlarmSoundIsAskedForWhereTheServicePlaysSoundsUnlessTheNoticeIsSilent) {
  OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::withSoundService));
  DesktopBench bench{DesktopBench::Parts::withSoundService};
  ASSERT_EQ(bench.failure(), "");
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  DesktopNotifier notifier{io};
  // What the service can do must be known before the notices are sent, since it decides whether a
  // sound is asked for.
  ASSERT_TRUE(runLoopUntil(io, [&] { return notifier.ready(); }));
  Notice silent{"tears", "Tears", "A dose is due", {{"done", "Done"}}};
  silent.silent = true;
  notifier.show(eyeNotice(), {});
  notifier.show(silent, {});
  const auto notify = [&] {
    std::vector<test::BusRecord> calls;
    for (auto& record : bench.monitored())
      if (record.is("method call", "Notify")) calls.push_back(record);
    return calls;
  };
  // The notifier works only when its loop runs, so each check gives it a turn. poll() does not
  // block, which leaves the time limit to waitFor.
  ASSERT_TRUE(waitFor([&] {
    io.poll();
    return notify().size() >= 2;
  }));
  // The calls are on record in the order of the show() calls: the eye break first, then the silent
  // one. The sound's name and value are the last hint.
  const auto strings = stringArgs(notify().front());
  ASSERT_GE(strings.size(), 2u);
  EXPECT_EQ(std::vector(strings.end() - 2, strings.end()),
            (std::vector<std::string>{"sound-name", "alarm-clock-elapsed"}));
  const auto quiet = notify().at(1);
  const auto quietStrings = stringArgs(quiet);
  // This hint's value is a boolean, so its name is the last string, and the value is looked for in
  // the raw text.
  EXPECT_EQ(quietStrings.back(), "suppress-sound");
  EXPECT_EQ(std::ranges::count(quietStrings, "sound-name"), 0) << quiet.args;
  EXPECT_TRUE(quiet.args.contains("boolean true")) << quiet.args;
}

// Nothing is asked again until a service takes the name: the bus says
// when.
TEST_F(BusOnlyTest, ABusWithoutANotificationServiceIsSaidOnce) {
  LogCapture log;
  // The retry waits are kept far shorter than the 400 ms run below, so a notifier that wrongly
  // kept asking would have time for several tries.
  DesktopNotifier notifier{io_, {.answerLimit = 300ms, .firstRetry = 50ms, .longestRetry = 50ms}};
  // The monitor may see the bus's refusal before the notifier has read it; the run that follows
  // gives the notifier time to do so and to log it.
  ASSERT_TRUE(runLoopUntil(io_, [&] {
    return std::ranges::any_of(bench_->monitored(), [](const auto& record) {
      return record.head.starts_with("error") && record.head.contains("ServiceUnknown");
    });
  }));
  // Retries would come every 50 ms.
  io_.run_for(400ms);
  EXPECT_FALSE(notifier.ready());
  const std::string text = log.text();
  const std::string line =
      "desktop notifications off: no notification service on the session bus: nothing owns "
      "org.freedesktop.Notifications and the bus has no service that would\n";
  EXPECT_TRUE(text.contains(line)) << text;
  // The first and the last place of the line are the same only when it occurs once.
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

// A service that takes the name but never answers holds nothing of the
// loop: it runs on while the question waits, the notices wait for an
// answer, and the service is asked again later, with waits that grow.
TEST_F(BusOnlyTest, AServiceThatNeverAnswersHoldsNothing) {
  SilentService silent;
  // The name must be taken before the notifier starts, or the bus would answer that there is no
  // such service, which is a different case.
  ASSERT_TRUE(silent.owns());
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  // With these limits a question is given up after 300 ms and the next follows 100 ms later, so
  // the second comes at about 400 ms. Later waits grow to 200 ms at most, which keeps three
  // questions well within the test's patience.
  DesktopNotifier notifier{io_, {.answerLimit = 300ms, .firstRetry = 100ms, .longestRetry = 200ms}};
  notifier.show(eyeNotice(), {});
  // A probe for a blocked loop: the timer can fire only when the loop is free. The clock was
  // started before the notifier was made, so time lost in its constructor or in show() counts as
  // well.
  boost::asio::steady_timer tick{io_, 20ms};
  std::optional<std::chrono::steady_clock::duration> ticked;
  tick.async_wait([&](auto) { ticked = std::chrono::steady_clock::now() - started; });
  ASSERT_TRUE(runLoopUntil(io_, [&] { return ticked.has_value(); }));
  EXPECT_LT(*ticked, 300ms) << "the loop waited for the service";

  const auto asked = [&] {
    return std::ranges::count_if(bench_->monitored(), [](const auto& record) {
      return record.is("method call", "GetCapabilities");
    });
  };
  // The third question means that two earlier ones went unanswered, so there were two chances to
  // log the same failure.
  ASSERT_TRUE(runLoopUntil(io_, [&] { return asked() >= 3; }));
  EXPECT_FALSE(notifier.ready());
  const std::string text = log.text();
  const std::string line =
      "desktop notifications off: asking the notification service what it can do: no answer "
      "within 300 ms\n";
  EXPECT_TRUE(text.contains(line)) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "said at every try: " << text;
  // The eye break has been waiting since before the first question, and must still be held back.
  EXPECT_EQ(
      std::ranges::count_if(bench_->monitored(),
                            [](const auto& record) { return record.is("method call", "Notify"); }),
      0)
      << "a notice went to a service that never said what it can do";
}

// A notification service that starts after the host: the notice shown
// meanwhile waits, and appears once the service has answered.
TEST(LateServiceTest, ANoticeShownBeforeTheServiceCameAppearsWhenItDoes) {
  if (const auto missing = DesktopBench::missingProgram(DesktopBench::Parts::withDisplay);
      !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  // This bench has a bus and a display but no notification service until startNotifications() is
  // called.
  DesktopBench bench{DesktopBench::Parts::withDisplay};
  ASSERT_EQ(bench.failure(), "");
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  LogCapture log;
  DesktopNotifier notifier{io};
  std::vector<std::string> presses;
  notifier.show(eyeNotice(), [&](std::string_view key) { presses.emplace_back(key); });
  notifier.show(Notice{"nap", "Nap over", "", {}}, {});
  // Withdrawn while still waiting, so it must leave the queue and not appear when the service
  // comes. The wait below for exactly one notice, and its title, check this.
  notifier.withdraw("nap");
  // Gives the notifier time to learn that nobody owns the name, so the "off" line is written
  // before the service starts.
  io.run_for(100ms);
  EXPECT_FALSE(notifier.ready());

  ASSERT_TRUE(bench.startNotifications());
  ASSERT_TRUE(runLoopUntil(io, [&] { return bench.shown().size() == 1; })) << "nothing was shown";
  EXPECT_TRUE(notifier.ready());
  EXPECT_EQ(bench.shown().front().summary, "Eye break");
  ASSERT_TRUE(bench.press("done"));
  ASSERT_TRUE(runLoopUntil(io, [&] { return !presses.empty(); }));
  const std::string text = log.text();
  EXPECT_TRUE(text.contains("desktop notifications off: no notification service")) << text;
  EXPECT_TRUE(text.ends_with(" desktop notifications on\n")) << text;
}

// The session bus ends and comes back (a session restarted, a crash):
// the notifier connects again, said once however many tries it took.
TEST(LateServiceTest, ASessionBusThatComesBackIsConnectedAgain) {
  if (const auto missing = DesktopBench::missingProgram(DesktopBench::Parts::withNotifications);
      !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  DesktopBench bench{DesktopBench::Parts::withNotifications};
  ASSERT_EQ(bench.failure(), "");
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  LogCapture log;
  // Short waits, at most 80 ms apart, so the 400 ms without a bus leaves time for several failed
  // tries and for a repeated log line to show up.
  DesktopNotifier notifier{io, {.firstRetry = 20ms, .longestRetry = 80ms}};
  ASSERT_TRUE(runLoopUntil(io, [&] { return notifier.ready(); }));
  notifier.show(eyeNotice(), {});
  ASSERT_TRUE(runLoopUntil(io, [&] { return bench.shown().size() == 1; }));

  bench.stopBus();
  // The loop has to run for the notifier to notice that the connection has ended.
  ASSERT_TRUE(runLoopUntil(io, [&] { return !notifier.ready(); }));
  // Several tries find no bus.
  io.run_for(400ms);
  // Shown while there is no connection: it has to be kept until the bus is back and the service
  // has answered.
  notifier.show(eyeNotice("Eye break again"), {});
  bench.restartBus();
  // One notice was shown before the bus ended, so a count of two means that the new one has
  // arrived.
  ASSERT_TRUE(runLoopUntil(io, [&] { return bench.shown().size() == 2; })) << "nothing was shown";
  EXPECT_TRUE(notifier.ready());
  EXPECT_EQ(bench.shown().back().summary, "Eye break again");
  const std::string text = log.text();
  // The first two lines tell of the loss itself, the third of the tries that found no bus. Each
  // may be there only once, however many tries failed.
  for (const char* line : {"session bus: connection ended",
                           "desktop notifications off: the session bus connection ended",
                           "desktop notifications off: connecting to the session bus"}) {
    EXPECT_TRUE(text.contains(line)) << line << " not said: " << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << line << " said more than once: " << text;
  }
  // The last word is that notifications are on again, with no failure logged after it.
  EXPECT_TRUE(text.ends_with(" desktop notifications on\n")) << text;
}

}  // namespace
}  // namespace ovela
