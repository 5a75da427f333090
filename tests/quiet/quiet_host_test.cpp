// Do-not-disturb through the real host, on a desktop of the test's own
// (a session bus, and Xvfb with dunst where notices are shown), for each
// bus source: dunst paused with dunstctl, logind held by a real
// systemd-inhibit --what=idle on a private system bus, and the stand-ins of
// KDE Plasma's notification server, GNOME's session manager and the
// settings portal. While quiet, an eye break that falls due sends no `due`
// and no notice (a nap's end still comes); when it ends, the break's `due`
// and its one notice come. The pages hear `dnd` at each change, and the
// hello tells it; another client's signal holds nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "desktop_bench.h"
#include "event_stream.h"
#include "host_process.h"
#include "http_client.h"
#include "quiet_run.h"
#include "reminder_documents.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;

bool isDue(const Event& event, const char* kind) {
  return event.name == "due" && event.data.contains(std::string{"\"kind\":\""} + kind + "\"");
}

// The source a test drives, and the reason the pages hear for it.
struct SourceCase {
  const char* kind;  // "dunst", "logind", or a stand-in's kind
  const char* reason;
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.kind; }

class QuietHost : public ::testing::TestWithParam<SourceCase> {
 protected:
  void SetUp() override {
    const std::string kind = GetParam().kind;
    // KDE's stand-in is the notification server itself; the others show
    // their notices through dunst.
    const auto parts =
        kind == "kde" ? DesktopBench::Parts::busOnly : DesktopBench::Parts::withNotifications;
    OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(parts));
    HostProcess::Options options;
    for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"}) options.env[name] = "<unset>";
    options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (scratch_.dir() / "none").string();
    if (kind == "logind") {
      OVELA_SKIP_IF_MISSING(PrivateLogind::missing());
      OVELA_SKIP_IF_MISSING(missingProgram({"systemd-inhibit"}));
      logind_.emplace(scratch_);
      options.env["DBUS_SYSTEM_BUS_ADDRESS"] = logind_->bus().address();
    }
    bench_.emplace(parts);
    ASSERT_EQ(bench_->failure(), "");
    if (kind != "dunst" && kind != "logind") {
      standIn_.emplace(scratch_, kind, "off");
      ASSERT_TRUE(standIn_->ready());
    }
    host_.emplace(options);
    ASSERT_FALSE(host_->url().empty()) << host_->stderrText();
    page_.emplace(host_->port());
    const auto hello = page_->next();
    ASSERT_TRUE(hello && hello->name == "hello");
    // The hello may come before the sources have answered.
    if (!hello->data.contains(R"("dnd":{"on":false,"reason":"","watched":true})")) {
      ASSERT_TRUE(nextDnd(*page_, R"({"on":false,"reason":"","watched":true})"))
          << host_->stderrText();
    }
  }

  bool quiet(bool on) {
    const std::string kind = GetParam().kind;
    if (kind == "dunst")
      return bench_->runTool({"dunstctl", "set-paused", on ? "true" : "false"}) == 0;
    if (kind != "logind") return standIn_->ask(on ? "on" : "off");
    if (!on) {
      inhibitor_.reset();
      return true;
    }
    inhibitor_ = std::make_unique<Program>(
        std::vector<std::string>{"systemd-inhibit", "--what=idle", "--who=ovela test",
                                 "--why=a call", "sleep", "600"},
        scratch_.dir() / "inhibit.log", Program::none,
        std::vector<std::string>{logind_->bus().envEntry()});
    return true;
  }

  std::string dndOn() const {
    return std::string{R"({"on":true,"reason":")"} + GetParam().reason + R"(","watched":true})";
  }

  // The notices the host sent, as the bus saw them.
  int notifies(const std::string& summary) const {
    int count = 0;
    for (const auto& record : bench_->monitored())
      count += record.is("method call", "Notify") && record.args.contains('"' + summary + '"');
    return count;
  }

  Scratch scratch_;
  std::optional<PrivateLogind> logind_;
  std::optional<DesktopBench> bench_;
  std::optional<StandIn> standIn_;
  std::unique_ptr<Program> inhibitor_;
  std::optional<HostProcess> host_;
  std::optional<EventStream> page_;
};

TEST_P(QuietHost, ABreakDueWhileQuietComesOnceWhenItEnds) {
  ASSERT_TRUE(quiet(true));
  ASSERT_TRUE(nextDnd(*page_, dndOn())) << host_->stderrText();
  {
    // A page that connects now hears it in its hello.
    EventStream late{host_->port()};
    const auto hello = late.next();
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->data.contains(R"("dnd":)" + dndOn())) << hello->data;
  }
  // The first page is the live one again once the other has left.
  ASSERT_TRUE(page_->nextWhere(
      [](const Event& event) { return event.name == "live" && event.data.contains("\"s1\""); },
      10s));

  ASSERT_EQ(request(host_->port(), "PUT", "/api/reminders", eyeAndNap(wallNowMs() + 300)).status,
            200);
  // The nap's end comes, and the eye break before it does not.
  const auto first = nextDueOrDnd(*page_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(isDue(*first, "nap")) << first->name << " " << first->data;
  // Sent (dunst keeps what it is sent while paused, and shows it after).
  ASSERT_TRUE(pollUntil([&] { return notifies("Nap over") == 1; }, 10s)) << "the nap's notice";
  EXPECT_EQ(notifies("Eye break"), 0);

  ASSERT_TRUE(quiet(false));
  ASSERT_TRUE(nextDnd(*page_, R"({"on":false,"reason":"","watched":true})"));
  const auto held = nextDueOrDnd(*page_);
  ASSERT_TRUE(held);
  EXPECT_TRUE(isDue(*held, "eye")) << held->name << " " << held->data;
  ASSERT_TRUE(pollUntil([&] { return notifies("Eye break") == 1; }, 10s)) << host_->stderrText();
  if (std::string_view{GetParam().kind} != "kde") {
    ASSERT_TRUE(pollUntil(
        [&] {
          return std::ranges::count(bench_->shown(), std::string{"Eye break"},
                                    &ShownNotice::summary) == 1;
        },
        10s))
        << "shown by dunst";
  }
}

// Another client's "quiet", to everyone and to each connection, holds
// nothing: the break comes at its time.
TEST_P(QuietHost, AnotherClientsSignalHoldsNothing) {
  const std::string kind = GetParam().kind;
  if (kind == "logind") GTEST_SKIP() << "logind's sender check is the property sources' one";
  std::optional<StandIn> forDunst;
  if (kind == "dunst") {
    forDunst.emplace(scratch_, "dunst", "off");
    ASSERT_TRUE(forDunst->ready());
  }
  // The stand-in's impostor is a connection of its own, which owns no name.
  ASSERT_TRUE((forDunst ? *forDunst : *standIn_).ask("impostor on"));
  ASSERT_EQ(request(host_->port(), "PUT", "/api/reminders", eyeAndNap(wallNowMs() + 300)).status,
            200);
  const auto first = nextDueOrDnd(*page_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(isDue(*first, "eye")) << first->name << " " << first->data;
  ASSERT_TRUE(pollUntil([&] { return notifies("Eye break") == 1; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Sources, QuietHost,
                         ::testing::Values(SourceCase{"dunst", "dnd"}, SourceCase{"kde", "dnd"},
                                           SourceCase{"portal", "dnd"},
                                           SourceCase{"gnome-session", "call"},
                                           SourceCase{"logind", "call"}),
                         nameOfKind);

}  // namespace
}  // namespace ovela::test
