// Lock and sleep from the real logind (systemd-logind) on a private system
// bus, with python3-dbusmock's systemd template standing in for systemd,
// and a session made for the test and held open by a helper
// (logind_session.py). logind runs in a mount namespace of its own, with a
// fresh /run/systemd and a /sys/power/state that offers suspend, so it
// leaves nothing on the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "desktop_parts.h"
#include "presence_run.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

constexpr auto kStartLimit = milliseconds{5000};
constexpr auto kEventLimit = milliseconds{3000};
constexpr const char* kPython = "/usr/bin/python3";

// Options that watch only lock and sleep, on a wall clock the test can move.
PresenceOptions lockAndSleepOnly() {
  PresenceOptions options;
  options.idleSources = {};
  options.screenSavers = {};
  return options;
}

class LogindPresence : public ::testing::Test {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(PrivateLogind::missing());
    logind_ = std::make_unique<PrivateLogind>(scratch_);
  }

  // Opens the test's session; sets $XDG_SESSION_ID to it.
  void openSession() {
    session_ = std::make_unique<Program>(
        std::vector<std::string>{kPython, OVELA_PRESENCE_DIR "/logind_session.py"},
        scratch_.dir() / "session.log", Program::output | Program::input);
    const std::string ready = session_->readLine(kStartLimit);
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    ::setenv("XDG_SESSION_ID", ready.substr(6).c_str(), 1);
  }

  // Sends a command to the session helper while the monitor's loop runs.
  void tell(PresenceRun& run, const std::string& command) {
    ASSERT_EQ(run.ask(*session_, command), "done") << command;
  }

  Scratch scratch_;
  std::unique_ptr<PrivateLogind> logind_;
  std::unique_ptr<Program> session_;
};

// A suspend is an absence from PrepareForSleep(true) to PrepareForSleep(false),
// however long the night was on the wall clock.
TEST_F(LogindPresence, ResumeAfterANightIsBackWithItsLength) {
  openSession();
  constexpr std::int64_t kNightMs = 8 * 3600 * 1000;
  // The clock jumps a night forward once it has been read for the suspend:
  // the resume follows the suspend at once, often within one turn of the
  // loop, so the test cannot move the clock between the two itself.
  bool suspending = false;
  int readsSinceSuspend = 0;
  PresenceOptions options = lockAndSleepOnly();
  options.now = [&] {
    const std::int64_t now = wallNowMs();
    return wallTimeOf(suspending && readsSinceSuspend++ > 0 ? now + kNightMs : now);
  };
  PresenceRun run{std::move(options)};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_TRUE(run.monitor().watchesSleep());
  EXPECT_TRUE(run.monitor().watchesLock());

  suspending = true;
  session_->write("suspend\n");
  ASSERT_TRUE(run.runUntilTold("away", 1, kEventLimit));
  EXPECT_EQ(run.told().at(0).began, AbsenceReason::sleep);
  ASSERT_TRUE(run.runUntilTold("back", 1, kEventLimit));
  const Told back = run.nth("back");
  EXPECT_TRUE(back.reasons.sleep);
  EXPECT_TRUE(back.rested) << "any sleep is a break";
  EXPECT_FALSE(back.reasons.idle || back.reasons.lock);
  EXPECT_GE(back.ms, kNightMs);
  EXPECT_LT(back.ms, kNightMs + 2000);
}

struct LockCase {
  const char* name;
  const char* lock;
  const char* unlock;
};

void PrintTo(const LockCase& test, std::ostream* out) { *out << test.name; }

class LogindLock : public LogindPresence, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LogindLock, LockIsAwayUntilUnlock) {
  openSession();
  PresenceRun run{lockAndSleepOnly()};
  ASSERT_TRUE(run.runUntilReady());
  const std::int64_t lockedAt = wallNowMs();
  tell(run, GetParam().lock);
  ASSERT_TRUE(run.runUntilTold("away", 1, kEventLimit));
  const Told away = run.told().at(0);
  EXPECT_EQ(away.began, AbsenceReason::lock);
  EXPECT_NEAR(static_cast<double>(away.ms), static_cast<double>(lockedAt), 500.0);
  run.runFor(milliseconds{300});
  EXPECT_EQ(run.count("back"), 0u);
  tell(run, GetParam().unlock);
  ASSERT_TRUE(run.runUntilTold("back", 1, kEventLimit));
  EXPECT_TRUE(run.nth("back").reasons.lock);
  EXPECT_GE(run.nth("back").ms, 300);
  EXPECT_TRUE(run.nth("back").rested) << "any lock is a break";
  EXPECT_EQ(run.count("hidden"), 1u);
  EXPECT_TRUE(run.nth("shown").rested);
}

INSTANTIATE_TEST_SUITE_P(Signals, LogindLock,
                         ::testing::Values(LockCase{"LockAndUnlock", "lock", "unlock"},
                                           LockCase{"LockedHint", "hint true", "hint false"}),
                         [](const auto& test) { return std::string{test.param.name}; });

// Any program may send logind's signals straight to the host's connection,
// or say in the bus's words that it owns logind now: only logind's own
// are taken. Each fake is followed by a real lock or sleep, whose absence
// is the first told.
struct FakeCase {
  const char* name;
  std::vector<const char*> fakes;
  const char* real;
  AbsenceReason began;
};

void PrintTo(const FakeCase& test, std::ostream* out) { *out << test.name; }

class LogindFake : public LogindPresence, public ::testing::WithParamInterface<FakeCase> {};

TEST_P(LogindFake, IsIgnored) {
  openSession();
  PresenceRun run{lockAndSleepOnly()};
  ASSERT_TRUE(run.runUntilReady());
  for (const char* fake : GetParam().fakes) tell(run, fake);
  tell(run, GetParam().real);
  ASSERT_TRUE(run.runUntilTold("away", 1, kEventLimit));
  EXPECT_EQ(run.told().at(0).began, GetParam().began);
  if (GetParam().began == AbsenceReason::sleep) {
    // The resume ends it: no lock holds the user away.
    ASSERT_TRUE(run.runUntilTold("back", 1, kEventLimit));
    EXPECT_FALSE(run.told().at(1).reasons.lock);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LogindFake,
    ::testing::Values(FakeCase{"Lock", {"fake lock"}, "suspend", AbsenceReason::sleep},
                      FakeCase{"Sleep", {"fake sleep"}, "lock", AbsenceReason::lock},
                      FakeCase{"LockAfterAFakeOwner",
                               {"fake owner", "fake lock"},
                               "suspend",
                               AbsenceReason::sleep}),
    [](const auto& test) { return std::string{test.param.name}; });

TEST_F(LogindPresence, ASessionLockedAtTheStartIsAwayAtOnce) {
  openSession();
  ASSERT_TRUE(session_->write("hint true\n"));
  ASSERT_EQ(session_->readLine(kEventLimit), "done");
  PresenceRun run{lockAndSleepOnly()};
  ASSERT_TRUE(run.runUntilTold("away", 1, kStartLimit));
  EXPECT_EQ(run.told().at(0).began, AbsenceReason::lock);
}

// Nothing is polled: once logind has answered, the loop sleeps until it has
// something to tell.
TEST_F(LogindPresence, AnIdleWatchNeverWakesTheLoop) {
  openSession();
  PresenceRun run{lockAndSleepOnly()};
  ASSERT_TRUE(run.runUntilReady());
  while (run.io().poll() > 0) {
  }
  EXPECT_EQ(run.io().run_for(milliseconds{500}), 0u) << "handlers ran on an idle connection";
}

// Without $XDG_SESSION_ID there is no session to watch for a lock; sleep is
// still watched, and the log line says why lock is not.
TEST_F(LogindPresence, WithoutASessionOnlySleepIsWatched) {
  ::unsetenv("XDG_SESSION_ID");
  StderrCapture log;
  PresenceRun run{lockAndSleepOnly()};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_TRUE(run.monitor().watchesSleep());
  EXPECT_FALSE(run.monitor().watchesLock());
  EXPECT_TRUE(log.text().contains("lock=none sleep=logind")) << log.text();
  EXPECT_TRUE(log.text().contains("XDG_SESSION_ID")) << log.text();
}

TEST(LogindPresenceDeclines, WithoutASystemBusOrLogind) {
  Scratch scratch;
  const std::string nowhere = "unix:path=" + (scratch.dir() / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
  ::setenv("XDG_SESSION_ID", "1", 1);
  {
    StderrCapture log;
    PresenceRun run{lockAndSleepOnly()};
    ASSERT_TRUE(run.runUntilReady());
    EXPECT_FALSE(run.monitor().watchesSleep() || run.monitor().watchesLock());
    EXPECT_TRUE(log.text().contains("lock=none sleep=none")) << log.text();
    EXPECT_TRUE(log.text().contains("connecting to the system bus at " + nowhere +
                                    ": No such file or directory"))
        << log.text();
  }
  if (!missingProgram({"dbus-daemon"}).empty()) return;
  PrivateBus bus{scratch, PrivateBus::Kind::system};
  PresenceRun run{lockAndSleepOnly()};
  ASSERT_TRUE(run.runUntilReady());
  EXPECT_FALSE(run.monitor().watchesSleep() || run.monitor().watchesLock());
}

}  // namespace
}  // namespace ovela::test
