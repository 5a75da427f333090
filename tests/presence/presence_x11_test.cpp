// What only the X11 idle source does, against Xvfb: it asks the server, so
// while the user is away it asks once a second to see the first input.
#include <gtest/gtest.h>

#include "desktop_parts.h"
#include "presence/idle_source_x11.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

TEST(X11Presence, AsksAtMostOnceASecondWhileAway) {
  OVELA_SKIP_IF_MISSING(missingProgram({"Xvfb"}));
  Scratch scratch;
  ::unsetenv("WAYLAND_DISPLAY");
  Display display{scratch};
  PresenceRun run{onlyIdle({openX11IdleSource}, milliseconds{300})};
  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{3000}));
  const std::uint64_t before = run.monitor().idleWakeUps();
  run.runFor(milliseconds{3000});
  const std::uint64_t checks = run.monitor().idleWakeUps() - before;
  EXPECT_GE(checks, 2u);
  EXPECT_LE(checks, 3u);
}

}  // namespace
}  // namespace ovela::test
