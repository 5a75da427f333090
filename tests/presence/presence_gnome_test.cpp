// What only the GNOME idle source does, against mutter --headless on a
// private session bus (desks.h).
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "desks.h"
#include "presence/idle_source_gnome.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

class GnomePresence : public ::testing::Test {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(missingForDesk("gnome"));
    desk_ = startDesk("gnome", scratch_);
  }

  Scratch scratch_;
  std::unique_ptr<Desk> desk_;
};

// A watch for an idle time the user has already passed fires at once, and
// the absence begins at the last input.
TEST_F(GnomePresence, AUserAlreadyIdleIsAwayAtOnce) {
  PresenceRun before{onlyIdle({}, milliseconds{500})};
  desk_->input(before);
  const std::int64_t lastInput = wallNowMs();
  std::this_thread::sleep_for(milliseconds{1500});
  PresenceRun run{onlyIdle({openGnomeIdleSource}, milliseconds{500})};
  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{1000}));
  EXPECT_NEAR(static_cast<double>(run.told().at(0).ms), static_cast<double>(lastInput), 250.0);
}

// Sends WatchFired for the watch ids a monitor hands out first to every
// connection of this process but its own, as any program on the session
// bus could; true once the bus has passed them on.
bool fakeWatchFired() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return false;
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus{raw, &sd_bus_flush_close_unref};
  const char* self = nullptr;
  char** names = nullptr;
  if (sd_bus_get_unique_name(bus.get(), &self) < 0 ||
      sd_bus_list_names(bus.get(), &names, nullptr) < 0)
    return false;
  bool sent = true;
  for (char** name = names; *name; ++name) {
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    if (**name == ':' && std::string_view{*name} != self &&
        sd_bus_get_name_creds(bus.get(), *name, SD_BUS_CREDS_PID, &creds) >= 0 &&
        sd_bus_creds_get_pid(creds, &pid) >= 0 && pid == ::getpid()) {
      for (std::uint32_t id = 1; id <= 4; ++id) {
        sd_bus_message* signal = nullptr;
        sent = sent &&
               sd_bus_message_new_signal(bus.get(), &signal, "/org/gnome/Mutter/IdleMonitor/Core",
                                         "org.gnome.Mutter.IdleMonitor", "WatchFired") >= 0 &&
               sd_bus_message_set_destination(signal, *name) >= 0 &&
               sd_bus_message_append(signal, "u", id) >= 0 &&
               sd_bus_send(bus.get(), signal, nullptr) >= 0;
        sd_bus_message_unref(signal);
      }
    }
    sd_bus_creds_unref(creds);
    std::free(*name);
  }
  std::free(names);
  // The bus handles a connection's messages in order.
  sd_bus_error error{};
  sent = sent && sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "") >= 0;
  sd_bus_error_free(&error);
  return sent;
}

// Only the monitor's own WatchFired counts: another program's, sent
// straight to the host's connection while the user is at the computer,
// makes no absence before the user has been idle for the threshold.
TEST_F(GnomePresence, AWatchFiredFromAnotherProgramIsIgnored) {
  constexpr milliseconds kThreshold{1000};
  PresenceRun run{onlyIdle({openGnomeIdleSource}, kThreshold)};
  ASSERT_TRUE(run.runUntilReady());
  desk_->input(run);
  const std::int64_t lastInput = wallNowMs();
  ASSERT_TRUE(fakeWatchFired());
  ASSERT_TRUE(run.runUntilTold("away", 1, milliseconds{3000}));
  EXPECT_GE(run.told().at(0).toldAtMs - lastInput, kThreshold.count() - 100);
}

// On GNOME under X11 both sources are there; GNOME's watch is taken.
TEST_F(GnomePresence, GnomeComesBeforeTheX11Extension) {
  OVELA_SKIP_IF_MISSING(missingProgram({"Xvfb"}));
  Display display{scratch_};
  PresenceOptions options;
  options.lockSleep = {};
  options.screenSavers = {};
  StderrCapture log;
  PresenceRun run{options};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), "gnome");
  EXPECT_TRUE(log.text().contains("time away detected idle=gnome")) << log.text();
}

TEST(GnomePresenceDeclines, ABusWithoutAnIdleMonitor) {
  OVELA_SKIP_IF_MISSING(missingProgram({"dbus-daemon"}));
  Scratch scratch;
  PrivateBus bus{scratch, PrivateBus::Kind::session};
  StderrCapture log;
  PresenceRun run{onlyIdle({openGnomeIdleSource}, milliseconds{1000})};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_EQ(run.monitor().sourceName(), "none");
  EXPECT_TRUE(log.text().contains("gnome: GNOME's idle monitor: org.freedesktop.DBus.Error"))
      << log.text();
}

}  // namespace
}  // namespace ovela::test
