// Where the user is: at the computer, or away since a moment. The user is
// away while any of three reasons holds: no input for the away threshold
// (from the first idle source the session offers: GNOME's idle monitor,
// Wayland's ext-idle-notify, X11's screen saver extension), a locked screen
// or a sleeping machine (both from logind). away() tells when the first
// reason begins, with the moment the absence began (the last input, the
// lock, the suspend); back() when the last one ends (the first input, the
// unlock, the resume), with the absence's length and every reason that held
// during it, since a lock or a sleep counts whatever its length.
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
#include "presence/idle_source.h"
#include "presence/presence_logind.h"

namespace ovela {

constexpr auto kAwayThreshold = std::chrono::minutes{5};

enum class AbsenceReason { idle, lock, sleep };
// "idle", "lock" or "sleep".
std::string_view reasonName(AbsenceReason reason);

struct AbsenceReasons {
  bool idle = false;
  bool lock = false;
  bool sleep = false;
  void add(AbsenceReason reason);
  void remove(AbsenceReason reason);
  bool has(AbsenceReason reason) const;
  bool any() const { return idle || lock || sleep; }
  // The names in the order idle, lock, sleep.
  std::vector<std::string_view> names() const;
};

struct Absence {
  WallTime since{};
  AbsenceReason began = AbsenceReason::idle;
  AbsenceReasons reasons;  // every reason that has held so far
};

struct PresenceEvents {
  std::function<void(const Absence&)> away;
  std::function<void(std::chrono::milliseconds awayFor, AbsenceReasons reasons)> back;
  // With the idle source in use (sourceName()).
  std::function<void(std::string_view idleSource)> ready;
};

// The idle sources the desktop may offer, in the order they are tried.
std::vector<IdleSourceOpener> desktopIdleSources();

struct PresenceOptions {
  std::chrono::milliseconds awayThreshold = kAwayThreshold;
  WallClock now = wallNow;
  std::vector<IdleSourceOpener> idleSources = desktopIdleSources();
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
