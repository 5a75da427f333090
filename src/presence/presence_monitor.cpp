/*
 * Folds the reports of an idle source, a screen saver source and the lock and sleep watch into one
 * absence with a start, a strongest reason and an end. State::start() sets all three going; the
 * two source lists are tried entry by entry, each decline leading to the next, and settle() counts
 * three outcomes down to one log line and ready(). Every report of a reason goes through change(),
 * which updates the set of reasons now held and derives away(), back(), hidden() and shown() from
 * it. The callbacks given to the sources capture the State's address, so it stays at one place on
 * the heap.
 */
#include "presence/presence_monitor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "base/log_line.h"
#include "platform/platform.h"
#include "presence/idle_source_gnome.h"
#include "presence/idle_source_wayland.h"
#include "presence/idle_source_x11.h"
#include "presence/screen_saver_bus.h"
#include "presence/screen_saver_x11.h"

namespace ovela {

std::string_view reasonName(AbsenceReason reason) {
  // Indexed by the enum's value, so the order must be that of AbsenceReason; at() throws for a
  // value beyond these.
  constexpr std::array<std::string_view, 4> kNames{"idle", "blank", "lock", "sleep"};
  return kNames.at(static_cast<std::size_t>(reason));
}

namespace {

// The one place that ties a reason to its member, shared by add(), remove() and has(). The return
// after the switch serves only a value outside the enum.
bool AbsenceReasons::*flagOf(AbsenceReason reason) {
  switch (reason) {
    case AbsenceReason::idle:
      return &AbsenceReasons::idle;
    case AbsenceReason::blank:
      return &AbsenceReasons::blank;
    case AbsenceReason::lock:
      return &AbsenceReasons::lock;
    case AbsenceReason::sleep:
      return &AbsenceReasons::sleep;
  }
  return &AbsenceReasons::idle;
}

}  // namespace

void AbsenceReasons::add(AbsenceReason reason) { this->*flagOf(reason) = true; }
void AbsenceReasons::remove(AbsenceReason reason) { this->*flagOf(reason) = false; }
bool AbsenceReasons::has(AbsenceReason reason) const { return this->*flagOf(reason); }

// Must run from weakest to strongest, since strongest() keeps the last reason it finds: with idle
// and lock held it passes idle and ends on lock.
constexpr std::array kAllReasons{AbsenceReason::idle, AbsenceReason::blank, AbsenceReason::lock,
                                 AbsenceReason::sleep};

AbsenceReason AbsenceReasons::strongest() const {
  AbsenceReason found = AbsenceReason::idle;
  for (const auto reason : kAllReasons)
    if (has(reason)) found = reason;
  return found;
}

std::vector<std::string_view> AbsenceReasons::names() const {
  std::vector<std::string_view> list;
  for (const auto reason : kAllReasons)
    if (has(reason)) list.push_back(reasonName(reason));
  return list;
}

std::vector<IdleSourceOpener> desktopIdleSources() {
  // The order is the preference: the first source that opens is kept and those after it are not
  // tried.
  return {openGnomeIdleSource, openWaylandIdleSource, openX11IdleSource};
}

std::vector<ScreenSaverOpener> desktopScreenSavers() {
  return {openGnomeScreenSaver, openFreedesktopScreenSaver, openX11ScreenSaver};
}

Result<std::chrono::milliseconds> awayThresholdFromEnvironment() {
  constexpr std::string_view kName = "OVELA_AWAY_THRESHOLD_MS";
  // The view spans a whole literal, so data() ends in the null that getenv needs.
  const char* text = std::getenv(kName.data());
  if (!text) return kAwayThreshold;
  const std::string_view value{text};
  long long ms = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // The number must fill the whole value: "5s" stops at the s. An empty value or one too large for
  // long long sets error, and "0" parses but fails the range.
  if (error != std::errc{} || end != value.data() + value.size() || ms < 1 || ms > 3'600'000)
    return std::unexpected(Error{std::string{kName} + "=" + std::string{value} +
                                     ": not a whole number of milliseconds from 1 to 3600000",
                                 {}});
  return std::chrono::milliseconds{ms};
}

struct PresenceMonitor::State {
  State(boost::asio::io_context& context, PresenceOptions opts, PresenceEvents evs)
      : io{context}, options{std::move(opts)}, events{std::move(evs)} {}

  void start() {
    if (options.lockSleep) {
      lockSleep = options.lockSleep(
          io, LockSleepEvents{
                  .opened = [this](Status sleep, Status lock) { lockSleepOpened(sleep, lock); },
                  .locked = [this](bool on) { change(AbsenceReason::lock, on, options.now()); },
                  .sleeping = [this](bool on) { change(AbsenceReason::sleep, on, options.now()); },
              });
    } else {
      // No watch will report, so its share is taken off here. That leaves 2, so there is no need
      // for settle() yet.
      --unsettled;
    }
    tryIdleSource(0);
    tryScreenSaver(0);
  }

  // The same for the screen saver's sources.
  void tryScreenSaver(std::size_t index) {
    if (index == options.screenSavers.size()) {
      saverSettled = true;
      return settle();
    }
    // An opener must return before it runs opened: saverOpened() uses saver, which is assigned
    // only on return. The same holds for the idle sources.
    saver = options.screenSavers[index](
        io, ScreenSaverEvents{
                .opened = [this, index](Status status) { saverOpened(index, status); },
                .changed = [this](bool on) { change(AbsenceReason::blank, on, options.now()); },
                .lost = [this](const Error& why) { saverLost(why); },
            });
  }

  void saverOpened(std::size_t index, const Status& status) {
    if (status) {
      saverSettled = true;
      return settle();
    }
    // The name is read before the reset. Each decline adds to one text, such as "gnome: none on
    // this system; screen saver gnome: none on this system".
    declined += (declined.empty() ? "" : "; ") + std::string{"screen saver "} +
                std::string{saver->name()} + ": " + status.error().message;
    saver.reset();
    tryScreenSaver(index + 1);
  }

  // No other source is tried after a loss. The blank reason ends here because nothing would tell
  // its end any more, and that may end the absence too.
  void saverLost(const Error& why) {
    logInfo("time away: screen saver source lost",
            {{"blank", saver->name()}, {"why", jsonString(why.message)}});
    saver.reset();
    change(AbsenceReason::blank, false, options.now());
  }

  // Opens the idle sources in turn until one works or none is left.
  void tryIdleSource(std::size_t index) {
    if (index == options.idleSources.size()) {
      idleSettled = true;
      return settle();
    }
    const IdleWatch watch{options.awayThreshold, options.now};
    // The idle report brings its own moment, the last input, while the others take the present.
    // With a threshold of 5 minutes, input that stopped at 12:00 is told at about 12:05 with since
    // 12:00.
    idle = options.idleSources[index](
        io, watch,
        IdleEvents{
            .opened = [this, index](Status status) { idleOpened(index, status); },
            .idle = [this](WallTime since) { change(AbsenceReason::idle, true, since); },
            .active = [this] { change(AbsenceReason::idle, false, options.now()); },
            .lost = [this](const Error& why) { idleLost(why); },
        });
  }

  void idleOpened(std::size_t index, const Status& status) {
    if (status) {
      idleSettled = true;
      return settle();
    }
    declined +=
        (declined.empty() ? "" : "; ") + std::string{idle->name()} + ": " + status.error().message;
    idle.reset();
    tryIdleSource(index + 1);
  }

  void idleLost(const Error& why) {
    logInfo("time away: idle source lost",
            {{"idle", idle->name()}, {"why", jsonString(why.message)}});
    // Reset before change(), so that a callback asking for sourceName() already gets "none".
    idle.reset();
    change(AbsenceReason::idle, false, options.now());
  }

  void lockSleepOpened(const Status& sleep, const Status& lock) {
    sleepWatched = sleep.has_value();
    lockWatched = lock.has_value();
    if (!sleep) declined += (declined.empty() ? "" : "; ") + sleep.error().message;
    // One cause that stops both gives equal texts, which are written once. Sleep is tested first
    // because its error() may be read only when it failed.
    if (!lock && (sleep || lock.error().message != sleep.error().message))
      declined += (declined.empty() ? "" : "; ") + lock.error().message;
    settle();
  }

  // Once every source has answered: the one line that says what is used.
  void settle() {
    if (--unsettled != 0) return;
    // The attributes and PresenceSources hold only views of these strings, so a ready() that keeps
    // the names must copy them.
    const std::string name{idle ? idle->name() : "none"};
    const std::string saverName{saver ? saver->name() : "none"};
    std::vector<std::pair<std::string_view, std::string_view>> attributes{
        {"idle", name},
        {"lock", lockWatched ? "logind" : "none"},
        {"sleep", sleepWatched ? "logind" : "none"},
        {"blank", saverName},
    };
    const std::string why = jsonString(declined);
    if (!declined.empty()) attributes.emplace_back("declined", why);
    logInfo(idle ? "time away detected" : "time away: no idle source", attributes);
    if (events.ready) events.ready(PresenceSources{name, saverName, lockWatched, sleepWatched});
  }

  // A reason begins (`on`, at `at`) or ends. The screen's hiding is told
  // after the absence's start and before its end.
  void change(AbsenceReason reason, bool on, WallTime at) {
    // A repeated report ends here, such as a lock told by both the Lock signal and LockedHint.
    if (held.has(reason) == on) return;
    const bool wasHidden = held.hidden();
    if (on) {
      held.add(reason);
      // Kept even if the reason ends before the screen is seen again: a lock that came and went
      // during a blanking still makes it a break.
      hiddenReasons.add(reason);
    } else {
      held.remove(reason);
    }
    // Comes before the absence can end below, because back() passes on rested, which endHidden()
    // updates.
    if (wasHidden && !held.hidden()) endHidden();
    // After a return at 12:00, an idle report since 11:58 starts the absence at 12:00.
    if (on && !absence) {
      // An absence never reaches back into the previous one.
      absence = Absence{std::max(at, lastBack), reason, reason, {}};
      absence->reasons.add(reason);
      rested = false;
      if (events.away) events.away(*absence);
    } else if (absence && held.any()) {
      if (on) absence->reasons.add(reason);
      // When a lock joins idleness, away() is told again with reason lock and the same since; when
      // the lock ends first, once more with idle. A blanking that joins a lock only adds to
      // reasons.
      if (held.strongest() != absence->reason) {
        absence->reason = held.strongest();
        if (events.away) events.away(*absence);
      }
    } else if (absence) {
      // Emptied before back() runs, so a callback asking for absence() finds none. The length is
      // held at zero or more in case the wall clock was set back.
      const Absence ended = *std::exchange(absence, std::nullopt);
      lastBack = options.now();
      if (events.back)
        events.back(Return{std::max(std::chrono::milliseconds{0}, lastBack - ended.since),
                           ended.reasons, rested});
    }
    // Comes after the absence has begun, since its start clears rested.
    if (!wasHidden && held.hidden()) beginHidden(at);
  }

  void beginHidden(WallTime at) {
    hiddenSince = std::max(at, lastShown);
    hiddenReasons = held;
    if (events.hidden) events.hidden();
  }

  // Any lock or sleep counts, a blank screen once it has lasted the
  // threshold.
  void endHidden() {
    // With a threshold of 300000 ms, a blanking of 299999 ms does not count and one of 300000 ms
    // does, while a lock counts after any time.
    const WallTime now = options.now();
    lastShown = now;
    const bool counts =
        hiddenReasons.lock || hiddenReasons.sleep || now - hiddenSince >= options.awayThreshold;
    // One break is enough for the whole absence; a short blanking later does not take it back.
    rested = rested || counts;
    if (events.shown) events.shown(counts);
  }

  boost::asio::io_context& io;
  PresenceOptions options;
  PresenceEvents events;
  std::shared_ptr<IdleSource> idle;
  std::shared_ptr<LockSleepSource> lockSleep;
  std::shared_ptr<ScreenSaverSource> saver;
  std::string declined;
  AbsenceReasons held;
  std::optional<Absence> absence;
  WallTime lastBack{};
  // Some hidden time within the absence counted as a break.
  bool rested = false;
  // The hidden time now or last: since when, and every reason that held.
  WallTime hiddenSince{};
  WallTime lastShown{};
  AbsenceReasons hiddenReasons;
  // The idle sources, the screen saver's and the lock and sleep watch each
  // settle once.
  int unsettled = 3;
  bool idleSettled = false;
  bool saverSettled = false;
  bool lockWatched = false;
  bool sleepWatched = false;
};

std::unique_ptr<PresenceMonitor> PresenceMonitor::start(boost::asio::io_context& io,
                                                        PresenceOptions options,
                                                        PresenceEvents events) {
  auto state = std::make_unique<State>(io, std::move(options), std::move(events));
  State& started = *state;
  // Moving the pointer leaves the State where it is, so started stays valid. Callbacks that run
  // inside start() come before the caller has the monitor.
  std::unique_ptr<PresenceMonitor> monitor{new PresenceMonitor{std::move(state)}};
  started.start();
  return monitor;
}

PresenceMonitor::PresenceMonitor(std::unique_ptr<State> state) : state_{std::move(state)} {}

// Defined here because deleting the State needs its complete type.
PresenceMonitor::~PresenceMonitor() = default;

std::string_view PresenceMonitor::sourceName() const {
  // idle is set while a source is still being tried, so idleSettled keeps a mere candidate from
  // being named.
  return state_->idle && state_->idleSettled ? state_->idle->name() : "none";
}

std::string_view PresenceMonitor::screenSaverName() const {
  return state_->saver && state_->saverSettled ? state_->saver->name() : "none";
}

bool PresenceMonitor::watchesLock() const { return state_->lockWatched; }
bool PresenceMonitor::watchesSleep() const { return state_->sleepWatched; }
std::optional<Absence> PresenceMonitor::absence() const { return state_->absence; }

// Counts for the source held now, even one still being tried, so the number falls to 0 when that
// source is lost.
std::uint64_t PresenceMonitor::idleWakeUps() const {
  return state_->idle ? state_->idle->wakeUps() : 0;
}

}  // namespace ovela
