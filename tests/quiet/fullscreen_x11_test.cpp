// The X11 full-screen source against a real X server (Xvfb): first with the
// window manager's properties set by the test itself, the way a window
// manager sets them, then with a real window manager (openbox) asked by
// EWMH's client messages, as a pager or an application asks it.
#include "quiet/fullscreen_x11.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop_parts.h"
#include "screen_run.h"
#include "x11_windows.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

// Long enough for a change the source would tell to reach the loop.
constexpr auto kSettle = milliseconds{300};

class X11Fullscreen : public ::testing::Test {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(missingProgram({"Xvfb"}));
    ::unsetenv("WAYLAND_DISPLAY");
    display_ = std::make_unique<Display>(scratch_);
    windows_ = std::make_unique<Windows>(scratch_);
  }

  std::string ask(const std::string& command) { return windows_->ask(command); }

  Scratch scratch_;
  std::unique_ptr<Display> display_;
  std::unique_ptr<Windows> windows_;
};

struct Step {
  std::string command;
  bool quiet;  // the state told after it
};

// Each step's state is waited for; a step whose state is the one before
// is held for kSettle, and must tell nothing.
// In the end, the source has told each change once and nothing between
// (no window manager's passing state).
void walk(ScreenRun& run, const std::vector<Step>& steps,
          const std::function<std::string(const std::string&)>& ask) {
  std::vector<bool> changes{run.changes()};
  for (const auto& step : steps) {
    if (step.quiet != (changes.empty() ? false : changes.back())) changes.push_back(step.quiet);
    const auto told = run.changes().size();
    ASSERT_EQ(ask(step.command), "ok") << step.command;
    if (step.quiet == run.quiet()) {
      run.runFor(kSettle);
      EXPECT_EQ(run.changes().size(), told) << step.command << " told a change";
    } else {
      EXPECT_TRUE(run.runUntilQuiet(step.quiet)) << step.command;
    }
  }
  run.runFor(kSettle);
  EXPECT_EQ(run.changes(), changes);
}

class X11WindowManagerProperties : public X11Fullscreen {};

TEST_F(X11WindowManagerProperties, QuietWhileTheActiveWindowIsInFullScreen) {
  ASSERT_EQ(ask("wm"), "ok");
  for (const char* name : {"new A", "new B"}) ASSERT_EQ(ask(name), "ok");
  ScreenRun run{openX11FullscreenSource};
  ASSERT_TRUE(run.runUntilOpened());
  ASSERT_TRUE(run.opened()) << run.declined().value_or("");
  walk(run,
       {
           {"state A fullscreen", false},  // not in front yet
           {"active A", true},
           {"active B", false},      // another window activated
           {"state A none", false},  // behind: changes nothing
           {"active A", false},      // back: its state is read again
           {"state A fullscreen", true},
           {"state B fullscreen", true},  // behind
           {"state A none", false},       // full screen left
           {"active B", true},
           {"blink B", true},    // the focus moving: no window named for a moment
           {"blink B A", true},  // or another
           {"active 0", false},  // nothing in front
       },
       [this](const std::string& c) { return ask(c); });
  EXPECT_FALSE(run.lost());
}

TEST_F(X11WindowManagerProperties, AFullScreenWindowInFrontAtTheOpeningIsTold) {
  ASSERT_EQ(ask("wm"), "ok");
  ASSERT_EQ(ask("new A"), "ok");
  ASSERT_EQ(ask("state A fullscreen"), "ok");
  ASSERT_EQ(ask("active A"), "ok");
  ScreenRun run{openX11FullscreenSource};
  ASSERT_TRUE(run.runUntilQuiet(true));
  EXPECT_TRUE(run.opened());
  EXPECT_EQ(run.changes(), std::vector<bool>{true});
}

// A window destroyed while the source follows it, or before it could
// watch it, only reads as not full screen; the source goes on.
TEST_F(X11WindowManagerProperties, ADestroyedWindowBreaksNothing) {
  ASSERT_EQ(ask("wm"), "ok");
  for (const char* name : {"new A", "new B", "new C"}) ASSERT_EQ(ask(name), "ok");
  ScreenRun run{openX11FullscreenSource};
  ASSERT_TRUE(run.runUntilOpened());
  ASSERT_TRUE(run.opened()) << run.declined().value_or("");
  walk(run,
       {
           {"state A fullscreen", false},
           {"active A", true},
           {"destroy A", true},  // the window manager has not moved on yet
           {"active A", true},   // the same name again
           {"active 0", false},  // the window manager moved on
           {"destroy C", false},
           {"active C", false},  // names a window that is gone
           {"state B fullscreen", false},
           {"active B", true},  // the connection still serves
       },
       [this](const std::string& c) { return ask(c); });
  EXPECT_FALSE(run.lost());
}

TEST_F(X11WindowManagerProperties, AServerThatGoesAwayLosesTheSource) {
  ASSERT_EQ(ask("wm"), "ok");
  ASSERT_EQ(ask("new A"), "ok");
  ASSERT_EQ(ask("state A fullscreen"), "ok");
  ASSERT_EQ(ask("active A"), "ok");
  ScreenRun run{openX11FullscreenSource};
  ASSERT_TRUE(run.runUntilQuiet(true));
  windows_.reset();
  display_.reset();
  ASSERT_TRUE(run.runUntil([&] { return run.lost().has_value(); }));
  EXPECT_EQ(*run.lost(), "the X server closed the connection");
}

// A server that stops answering holds only the display's thread: the loop
// keeps its time, and the source closes at once; when the server answers
// again, the thread ends without touching the loop.
TEST_F(X11WindowManagerProperties, AStoppedServerHoldsNotTheLoop) {
  ASSERT_EQ(ask("wm"), "ok");
  ASSERT_EQ(ask("new A"), "ok");
  ASSERT_EQ(ask("state A fullscreen"), "ok");
  ASSERT_EQ(ask("active A"), "ok");
  ScreenRun run{openX11FullscreenSource};
  ASSERT_TRUE(run.runUntilQuiet(true));
  ASSERT_EQ(::kill(display_->pid(), SIGSTOP), 0);
  const auto before = std::chrono::steady_clock::now();
  run.runFor(milliseconds{200});
  run.close();
  run.runFor(milliseconds{100});
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds{1500});
  ::kill(display_->pid(), SIGCONT);
  run.runFor(milliseconds{300});
  EXPECT_EQ(run.changes(), std::vector<bool>{true});
}

// Without an EWMH window manager nothing names the window in front, so the
// source does not open: no window manager at all, or one that has gone and
// left the root's name of its check window behind.
TEST_F(X11WindowManagerProperties, DeclinesWithoutAWindowManager) {
  for (const bool left : {false, true}) {
    if (left) {
      ASSERT_EQ(ask("wm"), "ok");
      ASSERT_EQ(ask("wm-gone"), "ok");
    }
    ScreenRun run{openX11FullscreenSource};
    ASSERT_TRUE(run.runUntilOpened());
    ASSERT_TRUE(run.declined()) << left;
    EXPECT_TRUE(run.declined()->contains("no EWMH window manager")) << *run.declined();
    EXPECT_TRUE(run.changes().empty());
  }
}

TEST(X11FullscreenDeclines, WithoutADisplayOrInAWaylandSession) {
  struct Case {
    const char* display;
    const char* wayland;
    std::string why;
  };
  const std::vector<Case> cases{
      {nullptr, nullptr, "$DISPLAY is not set"},
      {"", nullptr, "$DISPLAY is not set"},
      {":0", "wayland-0", "a Wayland session: XWayland's window manager names only X11 windows"},
  };
  for (const auto& c : cases) {
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    c.wayland ? ::setenv("WAYLAND_DISPLAY", c.wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
    ScreenRun run{openX11FullscreenSource};
    ASSERT_TRUE(run.runUntilOpened(milliseconds{1000}));
    EXPECT_EQ(run.declined().value_or(""), c.why);
  }
  ::unsetenv("WAYLAND_DISPLAY");
}

// openbox, a real window manager: a pager's requests change what is in
// front and in full screen; the window manager sets the properties.
class X11RealWindowManager : public X11Fullscreen {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(missingProgram({"Xvfb", "openbox"}));
    X11Fullscreen::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openbox_ = startOpenbox(scratch_, *windows_);
  }
  std::unique_ptr<Program> openbox_;
};

TEST_F(X11RealWindowManager, QuietWhileTheWindowInFrontIsInFullScreen) {
  ASSERT_EQ(ask("new A"), "ok");
  ScreenRun run{openX11FullscreenSource};
  ASSERT_TRUE(run.runUntilOpened());
  ASSERT_TRUE(run.opened()) << run.declined().value_or("");
  walk(run,
       {
           {"ask-active A", false},
           {"ask-fullscreen A on", true},
           {"new B", false},
           {"ask-active B", false},  // another window in front
           {"ask-active A", true},
           {"ask-fullscreen A off", false},  // full screen left
           {"ask-fullscreen A on", true},
           {"destroy A", false},  // the window manager moves on
       },
       [this](const std::string& c) { return ask(c); });
  EXPECT_FALSE(run.lost());
}

}  // namespace
}  // namespace ovela::test
