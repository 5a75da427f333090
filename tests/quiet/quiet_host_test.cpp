// Do-not-disturb through the real host, on a desktop of the test's own
// (Xvfb, a session bus, dunst): while dunst is paused an eye break that
// falls due sends no `due` and no notice (a nap's end still comes); when
// dunst resumes, the break's `due` and its one notice come. The pages hear
// `dnd` at each change, and the hello tells it; another client's signal
// holds nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop_bench.h"
#include "event_stream.h"
#include "host_process.h"
#include "http_client.h"
#include "quiet_run.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;

std::int64_t wallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An eye break at `at` and a nap's end just after it.
std::string eyeAndNap(std::int64_t at) {
  return R"({"moments":[{"kind":"eye","at":)" + std::to_string(at) +
         R"x(,"title":"Eye break","body":"Look 6 m away for 20 seconds.","period":1200000,)x"
         R"x("postpone":300000,"actions":{"done":"Done","later":"Not now (5 min)"}},)x"
         R"({"kind":"nap","at":)" +
         std::to_string(at + 1) + R"(,"title":"Nap over","body":"Time to wake up."}]})";
}

bool isDue(const Event& event, const char* kind) {
  return event.name == "due" && event.data.contains(std::string{"\"kind\":\""} + kind + "\"");
}

class QuietHost : public ::testing::Test {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::withNotifications));
    bench_.emplace(DesktopBench::Parts::withNotifications);
    ASSERT_EQ(bench_->failure(), "");
    HostProcess::Options options;
    for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"})
      options.env[name] = "<unset>";
    options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (scratch_.dir() / "none").string();
    host_.emplace(options);
    ASSERT_FALSE(host_->url().empty()) << host_->stderrText();
    page_.emplace(host_->port());
    const auto hello = page_->next();
    ASSERT_TRUE(hello && hello->name == "hello");
    // The hello may come before the sources have answered.
    if (!hello->data.contains(R"("dnd":{"on":false,"reason":"","watched":true})")) {
      ASSERT_TRUE(nextDnd(R"({"on":false,"reason":"","watched":true})"));
    }
  }

  bool pause(bool paused) {
    return bench_->runTool({"dunstctl", "set-paused", paused ? "true" : "false"}) == 0;
  }

  std::optional<Event> nextDnd(const std::string& data) {
    return page_->nextWhere(
        [&](const Event& event) { return event.name == "dnd" && event.data == data; }, 10s);
  }

  // The moments' next event: `due` or `dnd`.
  std::optional<Event> nextDueOrDnd() {
    return page_->nextWhere(
        [](const Event& event) { return event.name == "due" || event.name == "dnd"; }, 10s);
  }

  int notifies(const std::string& summary) const {
    int count = 0;
    for (const auto& record : bench_->monitored())
      count += record.is("method call", "Notify") && record.args.contains('"' + summary + '"');
    return count;
  }
  int eyeShown() const {
    int count = 0;
    for (const auto& notice : bench_->shown()) count += notice.summary == "Eye break";
    return count;
  }

  Scratch scratch_;
  std::optional<DesktopBench> bench_;
  std::optional<HostProcess> host_;
  std::optional<EventStream> page_;
};

TEST_F(QuietHost, ABreakDueWhileDunstIsPausedComesOnceWhenItResumes) {
  ASSERT_TRUE(pause(true));
  ASSERT_TRUE(nextDnd(R"({"on":true,"reason":"dnd","watched":true})")) << host_->stderrText();
  {
    // A page that connects now hears it in its hello.
    EventStream late{host_->port()};
    const auto hello = late.next();
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->data.contains(R"("dnd":{"on":true,"reason":"dnd","watched":true})"))
        << hello->data;
  }
  // The first page is the live one again once the other has left.
  ASSERT_TRUE(page_->nextWhere(
      [](const Event& event) { return event.name == "live" && event.data.contains("\"s1\""); },
      10s));

  ASSERT_EQ(request(host_->port(), "PUT", "/api/reminders", eyeAndNap(wallNowMs() + 300)).status,
            200);
  // The nap's end comes, and the eye break before it does not.
  const auto first = nextDueOrDnd();
  ASSERT_TRUE(first);
  EXPECT_TRUE(isDue(*first, "nap")) << first->name << " " << first->data;
  // dunst keeps what it is sent while paused: the nap's notice is sent.
  ASSERT_TRUE(pollUntil([&] { return notifies("Nap over") == 1; }, 10s)) << "the nap's notice";
  EXPECT_EQ(notifies("Eye break"), 0);

  ASSERT_TRUE(pause(false));
  ASSERT_TRUE(nextDnd(R"({"on":false,"reason":"","watched":true})"));
  const auto held = nextDueOrDnd();
  ASSERT_TRUE(held);
  EXPECT_TRUE(isDue(*held, "eye")) << held->name << " " << held->data;
  ASSERT_TRUE(pollUntil([&] { return eyeShown() == 1; }, 10s)) << host_->stderrText();
  EXPECT_EQ(notifies("Eye break"), 1);
}

// Another client's PropertiesChanged(paused=true), to everyone and to each
// connection, holds nothing: the break comes at its time.
TEST_F(QuietHost, AnotherClientsPausedSignalHoldsNothing) {
  StandIn impostor{scratch_, "dunst", "off"};
  ASSERT_TRUE(impostor.ready());
  ASSERT_TRUE(impostor.ask("impostor on"));
  ASSERT_EQ(request(host_->port(), "PUT", "/api/reminders", eyeAndNap(wallNowMs() + 300)).status,
            200);
  const auto first = nextDueOrDnd();
  ASSERT_TRUE(first);
  EXPECT_TRUE(isDue(*first, "eye")) << first->name << " " << first->data;
  ASSERT_TRUE(pollUntil([&] { return eyeShown() == 1; }, 10s));
}

}  // namespace
}  // namespace ovela::test
