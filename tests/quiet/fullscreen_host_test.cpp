// A full-screen window through the real host, on a desktop of the test's
// own: a session bus, Xvfb with dunst, and openbox, which the test asks for
// full screen as an application does. The user's path: a video in full
// screen in front; an eye break falls due and waits (no `due`, no notice),
// while a nap's end still comes; another window brought to the front ends
// the wait and the break comes once; the video in front again holds the
// next; leaving full screen ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "desktop_bench.h"
#include "event_stream.h"
#include "host_process.h"
#include "http_client.h"
#include "reminder_documents.h"
#include "x11_windows.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOff = R"({"on":false,"reason":"","watched":true})";
constexpr const char* kOn = R"({"on":true,"reason":"fullscreen","watched":true})";

class FullscreenHost : public ::testing::Test {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::withNotifications));
    OVELA_SKIP_IF_MISSING(missingProgram({"openbox"}));
    bench_.emplace(DesktopBench::Parts::withNotifications);
    ASSERT_EQ(bench_->failure(), "");
    windows_.emplace(scratch_);
    openbox_ = startOpenbox(scratch_, *windows_);
    HostProcess::Options options;
    for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"}) options.env[name] = "<unset>";
    options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (scratch_.dir() / "none").string();
    host_.emplace(options);
    ASSERT_FALSE(host_->url().empty()) << host_->stderrText();
    page_.emplace(host_->port());
    const auto hello = page_->next();
    ASSERT_TRUE(hello && hello->name == "hello");
    if (!hello->data.contains(std::string{R"("dnd":)"} + kOff)) {
      ASSERT_TRUE(nextDnd(*page_, kOff)) << host_->stderrText();
    }
  }

  int shown(const std::string& summary) const {
    return static_cast<int>(std::ranges::count(bench_->shown(), summary, &ShownNotice::summary));
  }
  std::string ask(const std::string& command) { return windows_->ask(command); }

  Scratch scratch_;
  std::optional<DesktopBench> bench_;
  std::optional<Windows> windows_;
  std::unique_ptr<Program> openbox_;
  std::optional<HostProcess> host_;
  std::optional<EventStream> page_;
};

TEST_F(FullscreenHost, ABreakWaitsWhileAFullScreenWindowIsInFrontAndComesOnceAfter) {
  EXPECT_TRUE(host_->stderrText().contains("x11")) << host_->stderrText();
  for (const char* step :
       {"new video", "new editor", "ask-active video", "ask-fullscreen video on"})
    ASSERT_EQ(ask(step), "ok") << step;
  ASSERT_TRUE(nextDnd(*page_, kOn)) << host_->stderrText();

  ASSERT_EQ(request(host_->port(), "PUT", "/api/reminders", eyeAndNap(wallNowMs() + 300)).status,
            200);
  const auto first = nextDueOrDnd(*page_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "due");
  EXPECT_TRUE(first->data.contains(R"("kind":"nap")")) << first->data;
  ASSERT_TRUE(pollUntil([&] { return shown("Nap over") == 1; }, 10s)) << "the nap's notice";
  EXPECT_EQ(shown("Eye break"), 0);

  // Another window in front: the held break comes, once.
  ASSERT_EQ(ask("ask-active editor"), "ok");
  ASSERT_TRUE(nextDnd(*page_, kOff));
  const auto held = nextDueOrDnd(*page_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->name, "due");
  EXPECT_TRUE(held->data.contains(R"("kind":"eye")")) << held->data;
  ASSERT_TRUE(pollUntil([&] { return shown("Eye break") == 1; }, 10s)) << host_->stderrText();

  // The video in front again holds the next break; leaving full screen
  // ends the wait.
  ASSERT_EQ(ask("ask-active video"), "ok");
  ASSERT_TRUE(nextDnd(*page_, kOn));
  ASSERT_EQ(request(host_->port(), "PUT", "/api/reminders", eyeAndNap(wallNowMs() + 300)).status,
            200);
  const auto nap = nextDueOrDnd(*page_);
  ASSERT_TRUE(nap);
  EXPECT_TRUE(nap->data.contains(R"("kind":"nap")")) << nap->data;
  ASSERT_EQ(ask("ask-fullscreen video off"), "ok");
  ASSERT_TRUE(nextDnd(*page_, kOff));
  const auto second = nextDueOrDnd(*page_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->data.contains(R"("kind":"eye")")) << second->data;
  ASSERT_TRUE(pollUntil([&] { return shown("Eye break") == 2; }, 10s));
  EXPECT_EQ(shown("Eye break"), 2);
}

}  // namespace
}  // namespace ovela::test
