// Each idle source declines a session that does not offer it, with a reason
// in the one log line, and the host goes on.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop_parts.h"
#include "presence/idle_source_gnome.h"
#include "presence/idle_source_wayland.h"
#include "presence/idle_source_x11.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

struct Decline {
  const char* name;
  IdleSourceOpener opener;
  // Set over a session with no display, compositor or bus.
  std::vector<std::pair<const char*, const char*>> env;
  const char* why;
};

void PrintTo(const Decline& test, std::ostream* out) { *out << test.name; }

class Declines : public ::testing::TestWithParam<Decline> {};

TEST_P(Declines, WithAReasonInTheLogLine) {
  Scratch scratch;
  // An empty runtime folder: no session bus or compositor there either.
  ::setenv("XDG_RUNTIME_DIR", scratch.dir().c_str(), 1);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
    ::unsetenv(name);
  for (const auto& [name, value] : GetParam().env) ::setenv(name, value, 1);
  StderrCapture log;
  PresenceRun run{onlyIdle({GetParam().opener}, std::chrono::minutes{1})};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), "none");
  const std::string text = log.text();
  EXPECT_TRUE(text.contains("INFO time away: no idle source idle=none")) << text;
  EXPECT_TRUE(text.contains(GetParam().why)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Declines,
    ::testing::Values(
        Decline{"X11WithoutDisplay", openX11IdleSource, {}, "x11: $DISPLAY is not set"},
        Decline{"X11DisplayNotThere",
                openX11IdleSource,
                {{"DISPLAY", ":9999"}},
                "x11: cannot open display :9999"},
        Decline{"X11InAWaylandSession",
                openX11IdleSource,
                {{"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", "wayland-0"}},
                "x11: a Wayland session: XWayland sees only the input to X11 windows"},
        Decline{"WaylandWithoutDisplay",
                openWaylandIdleSource,
                {},
                "wayland: $WAYLAND_DISPLAY is not set"},
        Decline{"WaylandDisplayNotThere",
                openWaylandIdleSource,
                {{"WAYLAND_DISPLAY", "nowhere-0"}},
                "wayland: connecting to Wayland display nowhere-0"},
        Decline{"GnomeWithoutSessionBus",
                openGnomeIdleSource,
                {},
                "gnome: connecting to the session bus at unix:path="}),
    [](const auto& test) { return std::string{test.param.name}; });

}  // namespace
}  // namespace ovela::test
