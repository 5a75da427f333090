// Each bus source of do-not-disturb against the service it follows: dunst
// itself (paused and resumed with dunstctl), and stand-ins that speak KDE
// Plasma's notification server, GNOME's session manager and the settings
// portal (old and new) where no headless one exists. Each is quiet and
// free as the service says, believes only the name's owner, declines where
// the service is missing or is another one, and takes a service that
// leaves and comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quiet/quiet_bus_property.h"
#include "quiet/quiet_portal.h"
#include "quiet_run.h"

namespace ovela::test {
namespace {

using Changes = std::vector<bool>;

class DunstQuiet : public ::testing::Test {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::withNotifications));
    bench_.emplace(DesktopBench::Parts::withNotifications);
    ASSERT_EQ(bench_->failure(), "");
  }
  bool pause(bool paused) {
    return bench_->runTool({"dunstctl", "set-paused", paused ? "true" : "false"}) == 0;
  }
  Scratch scratch_;
  std::optional<DesktopBench> bench_;
};

TEST_F(DunstQuiet, PausedIsQuietResumedIsFreeAndOnlyDunstIsBelieved) {
  QuietRun run{openDunstQuietSource};
  ASSERT_TRUE(run.runUntilOpened());
  ASSERT_EQ(run.declined(), "");
  ASSERT_TRUE(pause(true));
  ASSERT_TRUE(run.runUntilChanges(1));
  ASSERT_TRUE(pause(false));
  ASSERT_TRUE(run.runUntilChanges(2));
  EXPECT_EQ(run.changes, (Changes{true, false}));

  // Another client's PropertiesChanged(paused=true), to everyone and to
  // each connection; then dunst says "not paused" (it tells even when
  // nothing changes) and "paused": only dunst's own two are told.
  StandIn impostor{scratch_, "dunst", "off"};
  ASSERT_TRUE(impostor.ready());
  ASSERT_TRUE(impostor.ask("impostor on"));
  ASSERT_TRUE(pause(false));
  ASSERT_TRUE(pause(true));
  ASSERT_TRUE(run.runUntilChanges(3));
  EXPECT_EQ(run.changes, (Changes{true, false, true}));
  EXPECT_FALSE(run.lost);
}

TEST_F(DunstQuiet, PausedAtTheStartIsToldAtOnce) {
  ASSERT_TRUE(pause(true));
  QuietRun run{openDunstQuietSource};
  ASSERT_TRUE(run.runUntilChanges(1));
  EXPECT_EQ(run.changes, Changes{true});
}

// dunst has no Inhibited, so the KDE source declines beside it.
TEST_F(DunstQuiet, KdesSourceDeclinesDunst) {
  QuietRun run{openKdeQuietSource};
  ASSERT_TRUE(run.runUntilOpened());
  EXPECT_TRUE(run.declined().starts_with("org.freedesktop.Notifications: ")) << run.declined();
  EXPECT_TRUE(run.declined().contains("Inhibited")) << run.declined();
}

struct StandInCase {
  const char* kind;
  QuietOpener opener;
};

void PrintTo(const StandInCase& c, std::ostream* out) { *out << c.kind; }

class StandInQuiet : public ::testing::TestWithParam<StandInCase> {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::busOnly));
    bench_.emplace(DesktopBench::Parts::busOnly);
    ASSERT_EQ(bench_->failure(), "");
  }
  Scratch scratch_;
  std::optional<DesktopBench> bench_;
};

TEST_P(StandInQuiet, OnIsQuietOffIsFreeAndOnlyTheOwnerIsBelieved) {
  StandIn service{scratch_, GetParam().kind, "off"};
  ASSERT_TRUE(service.ready());
  QuietRun run{GetParam().opener};
  ASSERT_TRUE(run.runUntilOpened());
  ASSERT_EQ(run.declined(), "");
  ASSERT_TRUE(service.ask("on"));
  ASSERT_TRUE(run.runUntilChanges(1));
  ASSERT_TRUE(service.ask("off"));
  ASSERT_TRUE(run.runUntilChanges(2));
  // The impostor's "quiet", then the owner's "free" and "quiet": only the
  // owner's are told.
  ASSERT_TRUE(service.ask("impostor on"));
  ASSERT_TRUE(service.ask("off"));
  ASSERT_TRUE(service.ask("on"));
  ASSERT_TRUE(run.runUntilChanges(3));
  EXPECT_EQ(run.changes, (Changes{true, false, true}));
}

TEST_P(StandInQuiet, AServiceThatLeavesIsFreeAndOneThatComesBackIsAsked) {
  std::optional<StandIn> service;
  service.emplace(scratch_, GetParam().kind, "on");
  ASSERT_TRUE(service->ready());
  QuietRun run{GetParam().opener};
  ASSERT_TRUE(run.runUntilChanges(1));
  service->quit();
  ASSERT_TRUE(run.runUntilChanges(2));
  service.emplace(scratch_, GetParam().kind, "on");
  ASSERT_TRUE(run.runUntilChanges(3));
  EXPECT_EQ(run.changes, (Changes{true, false, true}));
  EXPECT_FALSE(run.lost);
}

TEST_P(StandInQuiet, WithoutTheServiceTheSourceDeclines) {
  QuietRun run{GetParam().opener};
  ASSERT_TRUE(run.runUntilOpened());
  EXPECT_NE(run.declined(), "");
}

INSTANTIATE_TEST_SUITE_P(Services, StandInQuiet,
                         ::testing::Values(StandInCase{"kde", openKdeQuietSource},
                                           StandInCase{"gnome-session",
                                                       openGnomeSessionQuietSource},
                                           StandInCase{"portal", openGnomeQuietSource},
                                           StandInCase{"portal-v1", openGnomeQuietSource}),
                         nameOfKind);

}  // namespace
}  // namespace ovela::test

namespace ovela::test {
namespace {

// logind itself on a private system bus, and a real `systemd-inhibit
// --what=idle` as a video call takes it; a sleep inhibitor alone is no
// reason to wait.
class LogindQuiet : public ::testing::Test {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(PrivateLogind::missing());
    OVELA_SKIP_IF_MISSING(missingProgram({"systemd-inhibit"}));
    logind_.emplace(scratch_);
  }
  // A program that holds logind's `what` lock until it is ended.
  std::unique_ptr<Program> inhibit(const std::string& what) {
    return std::make_unique<Program>(
        std::vector<std::string>{"systemd-inhibit", "--what=" + what, "--who=ovela test",
                                 "--why=a call", "--mode=block", "sleep", "600"},
        scratch_.dir() / ("inhibit-" + what + ".log"), Program::none,
        std::vector<std::string>{logind_->bus().envEntry()});
  }
  Scratch scratch_;
  std::optional<PrivateLogind> logind_;
};

TEST_F(LogindQuiet, AnIdleInhibitorIsQuietUntilItEnds) {
  QuietRun run{openLogindQuietSource};
  ASSERT_TRUE(run.runUntilOpened());
  ASSERT_EQ(run.declined(), "");
  auto sleep = inhibit("sleep");
  auto idle = inhibit("idle");
  ASSERT_TRUE(run.runUntilChanges(1));
  EXPECT_EQ(run.changes, Changes{true});
  idle.reset();
  ASSERT_TRUE(run.runUntilChanges(2));
  EXPECT_EQ(run.changes, (Changes{true, false}));
  // The sleep inhibitor's own change, after which the state is still free.
  sleep.reset();
  auto again = inhibit("idle:sleep");
  ASSERT_TRUE(run.runUntilChanges(3));
  EXPECT_EQ(run.changes, (Changes{true, false, true}));
}

TEST_F(LogindQuiet, AnIdleInhibitorAtTheStartIsToldAtOnce) {
  auto idle = inhibit("idle");
  // Once logind has it: systemd-inhibit lists it.
  ASSERT_TRUE(pollUntil(
      [&] {
        Program list{{"systemd-inhibit", "--list", "--no-legend"},
                     scratch_.dir() / "list.log",
                     Program::output,
                     {logind_->bus().envEntry()}};
        return list.readAll(kQuietLimit).contains("idle");
      },
      kQuietLimit));
  QuietRun run{openLogindQuietSource};
  ASSERT_TRUE(run.runUntilChanges(1));
  EXPECT_EQ(run.changes, Changes{true});
}

}  // namespace
}  // namespace ovela::test

namespace ovela::test {
namespace {

// Debian 12's own settings portal: xdg-desktop-portal 1.16, whose Settings
// has no ReadOne, with its GTK backend 1.14, which serves GNOME's settings
// from a fixed list that lacks org.gnome.desktop.notifications. The source
// asks ReadOne, then Read, and declines with the portal's own answer.
TEST(RealPortalQuiet, DebiansPortalIsAskedWithReadAndDeclinesASettingItDoesNotServe) {
  constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
  constexpr const char* kGtk = "/usr/libexec/xdg-desktop-portal-gtk";
  OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::withDisplay));
  OVELA_SKIP_IF_MISSING(missingProgram({kPortal, kGtk}));
  DesktopBench bench{DesktopBench::Parts::withDisplay};
  ASSERT_EQ(bench.failure(), "");
  Scratch scratch;
  const std::vector<std::string> env{"XDG_CURRENT_DESKTOP=GNOME", "GSETTINGS_BACKEND=memory",
                                     "XDG_RUNTIME_DIR=" + scratch.dir().string(),
                                     "HOME=" + scratch.dir().string()};
  // The backend first: the bus starts nothing on demand.
  Program gtk{{kGtk}, scratch.dir() / "gtk.log", Program::none, env};
  ASSERT_TRUE(pollUntil(
      [&] {
        return bench.runTool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.GetNameOwner",
                              "org.freedesktop.impl.portal.desktop.gtk"}) == 0;
      },
      kQuietLimit))
      << readText(scratch.dir() / "gtk.log");
  Program portal{{kPortal}, scratch.dir() / "portal.log", Program::none, env};
  QuietRun run{openGnomeQuietSource};
  ASSERT_TRUE(pollUntil(
      [&] {
        return bench.runTool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.GetNameOwner",
                              "org.freedesktop.portal.Desktop"}) == 0;
      },
      kQuietLimit))
      << readText(scratch.dir() / "portal.log");
  ASSERT_TRUE(run.runUntilOpened());
  EXPECT_TRUE(run.declined().contains("org.freedesktop.portal.Error.NotFound")) << run.declined();
  std::vector<std::string> asked;
  // The frontend's own calls, not the ones it makes to its backend.
  for (const auto& record : bench.monitored()) {
    if (!record.head.starts_with("method call") ||
        !record.head.contains("interface=org.freedesktop.portal.Settings;"))
      continue;
    asked.push_back(record.head.substr(record.head.rfind("member=") + 7));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"ReadOne", "Read"}));
}

}  // namespace
}  // namespace ovela::test

namespace ovela::test {
namespace {

// dunst as many sessions have it: started by the session bus when the first
// notice is sent, so that nobody may own the name yet when the host starts.
// The source asks the name itself, which has the bus start dunst, as the
// notifier's first question does; a bus that has no such service declines.
TEST(DunstOnDemandQuiet, ADunstTheBusStartsIsWatched) {
  OVELA_SKIP_IF_MISSING(missingProgram({"dbus-daemon", "Xvfb", "dunst", "dunstctl"}));
  Scratch scratch;
  Display display{scratch};
  const auto services = scratch.dir() / "services";
  std::filesystem::create_directory(services);
  std::ofstream{services / "org.freedesktop.Notifications.service"}
      << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/usr/bin/dunst -config "
         "/dev/null\n";
  PrivateBus bus{scratch, PrivateBus::Kind::session, services};
  ASSERT_FALSE(bus.hasOwner("org.freedesktop.Notifications"));
  QuietRun run{openDunstQuietSource};
  ASSERT_TRUE(run.runUntilOpened());
  ASSERT_EQ(run.declined(), "");
  EXPECT_TRUE(bus.hasOwner("org.freedesktop.Notifications"));
  Program pause{{"dunstctl", "set-paused", "true"},
                scratch.dir() / "dunstctl.log",
                Program::none,
                {bus.envEntry()}};
  ASSERT_EQ(pause.wait(kQuietLimit), 0);
  ASSERT_TRUE(run.runUntilChanges(1));
  EXPECT_EQ(run.changes, Changes{true});
  // dunst leaves with the bus; its process is the bus's child.
  bus.stop();
}

}  // namespace
}  // namespace ovela::test
