// Where the user is: at the computer, or away since a moment. The user is
// away while any of four reasons holds: no input for the away threshold
// (from the first idle source the session offers: GNOME's idle monitor,
// Wayland's ext-idle-notify, X11's screen saver extension), a screen
// blanked by the screen saver (from the first screen saver source:
// GNOME's or the freedesktop.org service on the session bus, X11's
// extension), a locked screen or a sleeping machine (both from logind).
// away() tells when the first reason begins, with the moment the absence
// began (the last input, the blanking, the lock, the suspend), and again
// whenever the strongest reason that holds changes; back() when the last one
// ends (the first input, the unlock, the resume), with the absence's length
// and every reason that held during it.
//
// Input idleness alone is no rest for the eyes: reading and watching make
// no input. Only while the screen cannot be seen (blanked, locked, asleep)
// do breaks wait: hidden() tells when that begins, shown() when it ends and
// whether that time counted as a break, which it does after any lock or
// sleep, or a blank screen for at least the away threshold. back() says
// whether any such time within the absence counted.
//
// A missing display, bus or service is no error: once every source has been
// tried, one log line says which ones are used, or that there are none, and
// ready() runs, perhaps inside start(). Everything runs on the loop's thread (one thread runs the
// io_context, which outlives the monitor); no callback runs after the
// monitor is destroyed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "presence/idle_source.h"
#include "presence/presence_logind.h"
#include "presence/screen_saver_source.h"

namespace ovela {

constexpr auto kAwayThreshold = std::chrono::minutes{5};

// From the weakest to the strongest.
enum class AbsenceReason { idle, blank, lock, sleep };
// "idle", "blank", "lock" or "sleep".
std::string_view reasonName(AbsenceReason reason);

struct AbsenceReasons {
  bool idle = false;
  bool blank = false;
  bool lock = false;
  bool sleep = false;
  void add(AbsenceReason reason);
  void remove(AbsenceReason reason);
  bool has(AbsenceReason reason) const;
  bool any() const { return idle || blank || lock || sleep; }
  // Whether the screen cannot be seen.
  bool hidden() const { return blank || lock || sleep; }
  // The strongest that holds (idle when none does).
  AbsenceReason strongest() const;
  // The names in the order idle, blank, lock, sleep.
  std::vector<std::string_view> names() const;
};

struct Absence {
  WallTime since{};
  AbsenceReason began = AbsenceReason::idle;
  AbsenceReason reason = AbsenceReason::idle;  // the strongest that holds now
  AbsenceReasons reasons;                      // every reason that has held so far
};

struct Return {
  std::chrono::milliseconds awayFor{0};
  AbsenceReasons reasons;  // every reason that held during the absence
  bool rested = false;     // some time within it counted as a break
};

// What the monitor watches, once every source has answered: the idle and
// screen saver sources' names ("none" for none), and whether logind tells
// lock and sleep.
struct PresenceSources {
  std::string_view idle;
  std::string_view blank;
  bool lock = false;
  bool sleep = false;
  // Whether a screen that cannot be seen is told at all.
  bool tellsHidden() const { return lock || sleep || blank != "none"; }
};

struct PresenceEvents {
  std::function<void(const Absence&)> away;
  std::function<void(const Return&)> back;
  std::function<void()> hidden;
  std::function<void(bool rested)> shown;
  // With the sources in use.
  std::function<void(const PresenceSources&)> ready;
};

// The idle sources the desktop may offer, in the order they are tried.
std::vector<IdleSourceOpener> desktopIdleSources();
// The same for the screen saver.
std::vector<ScreenSaverOpener> desktopScreenSavers();

struct PresenceOptions {
  std::chrono::milliseconds awayThreshold = kAwayThreshold;
  WallClock now = wallNow;
  std::vector<IdleSourceOpener> idleSources = desktopIdleSources();
  std::vector<ScreenSaverOpener> screenSavers = desktopScreenSavers();
  // Empty: lock and sleep are not watched.
  LockSleepOpener lockSleep = openLogindWatch;
};

// The away threshold from $OVELA_AWAY_THRESHOLD_MS, a setting for tests
// only (a whole number of milliseconds, 1 to 3,600,000); kAwayThreshold when
// it is unset. An error names the bad value.
Result<std::chrono::milliseconds> awayThresholdFromEnvironment();

class PresenceMonitor {
 public:
  static std::unique_ptr<PresenceMonitor> start(boost::asio::io_context& io,
                                                PresenceOptions options, PresenceEvents events);
  ~PresenceMonitor();
  PresenceMonitor(const PresenceMonitor&) = delete;
  PresenceMonitor& operator=(const PresenceMonitor&) = delete;

  // The idle source in use: "gnome", "wayland", "x11", or "none" (also while
  // the sources are still being tried, and after one was lost: that ends an
  // absence of input, since it can no longer be seen to end).
  std::string_view sourceName() const;
  // The screen saver source in use: "gnome", "freedesktop", "x11" or
  // "none", as sourceName().
  std::string_view screenSaverName() const;
  // Whether logind tells lock, and sleep (known once ready() ran).
  bool watchesLock() const;
  bool watchesSleep() const;
  // The absence now, while the user is away.
  std::optional<Absence> absence() const;
  // The idle source's wake-ups of the loop so far (0 without one).
  std::uint64_t idleWakeUps() const;

  struct State;

 private:
  explicit PresenceMonitor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ovela
