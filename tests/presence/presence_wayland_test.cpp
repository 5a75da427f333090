// What only the Wayland idle source does: decline a compositor without
// ext-idle-notify-v1 (GNOME's mutter has none) cleanly, so that the next
// source is tried; X11's declines a Wayland session's XWayland. Its events against KWin, which
// offers the protocol, are in presence_idle_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "desktop_parts.h"
#include "presence/idle_source_wayland.h"
#include "presence/idle_source_x11.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

TEST(WaylandPresenceDeclines, ACompositorWithoutIdleNotify) {
  OVELA_SKIP_IF_MISSING(missingProgram({"dbus-daemon", "dbus-send", "mutter", "Xvfb"}));
  Scratch scratch;
  PrivateBus bus{scratch, PrivateBus::Kind::session};
  Compositor mutter{scratch, bus, Compositor::Kind::mutter};
  mutter.useForTest();
  Display display{scratch};
  StderrCapture log;
  PresenceRun run{onlyIdle({openWaylandIdleSource, openX11IdleSource}, milliseconds{60'000})};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), "none");
  EXPECT_TRUE(log.text().contains(
      R"(declined="wayland: the compositor offers no ext_idle_notifier_v1; x11: a Wayland session)"))
      << log.text();
}

}  // namespace
}  // namespace ovela::test
