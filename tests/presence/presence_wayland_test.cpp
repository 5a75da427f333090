// What only the Wayland idle source does: decline a compositor without
// ext-idle-notify-v1 (GNOME's mutter has none), or no compositor, cleanly,
// so that the next source is tried. Its events against KWin, which offers
// the protocol, are in presence_idle_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "desktop_parts.h"
#include "idle_source_wayland.h"
#include "idle_source_x11.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

TEST(WaylandPresenceDeclines, ACompositorWithoutIdleNotify) {
  if (const auto missing = missingProgram({"dbus-daemon", "dbus-send", "mutter", "Xvfb"});
      !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  Scratch scratch;
  Bus bus{scratch, Bus::Kind::session};
  Compositor mutter{scratch, bus, Compositor::Kind::mutter};
  mutter.useForTest();
  Display display{scratch};
  StderrCapture log;
  PresenceRun run{onlyIdle({openWaylandIdleSource, openX11IdleSource}, milliseconds{60'000})};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), "x11");
  EXPECT_TRUE(log.text().contains("wayland: the compositor offers no ext_idle_notifier_v1"))
      << log.text();
}

TEST(WaylandPresenceDeclines, WithoutADisplayOrWithOneThatIsNotThere) {
  Scratch scratch;
  ::setenv("XDG_RUNTIME_DIR", scratch.dir().c_str(), 1);
  struct Case {
    const char* display;  // nullptr: unset
    const char* why;
  };
  for (const Case test : {Case{nullptr, "wayland: $WAYLAND_DISPLAY is not set"},
                          Case{"nowhere-0", "wayland: connecting to Wayland display nowhere-0"}}) {
    if (test.display)
      ::setenv("WAYLAND_DISPLAY", test.display, 1);
    else
      ::unsetenv("WAYLAND_DISPLAY");
    StderrCapture log;
    PresenceRun run{onlyIdle({openWaylandIdleSource}, milliseconds{60'000})};
    ASSERT_TRUE(run.runUntilReady());
    EXPECT_EQ(run.monitor().sourceName(), "none");
    EXPECT_TRUE(log.text().contains(test.why)) << log.text();
  }
}

}  // namespace
}  // namespace ovela::test
