/*
 * Watches logind over the system bus for sleep and for the locking of one session, without
 * blocking the loop. Setup is a chain in which each reply starts the next step: connect() asks for
 * the session, onSession() subscribes to its signals and asks for its current hint, and
 * onLockedHint() reports the opening. Without a session id a ping takes the place of the chain.
 * Sleep and lock have separate outcomes, so sleep can be offered where lock is not. After setup,
 * the signal handlers pass what they read straight to events_.
 */
#include "presence_logind.h"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "system_bus.h"

namespace ovela {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Falls back to "no answer" when the reply carries no error text, for example "logind: no answer"
// for a reply that could not be read.
Error replyError(std::string_view what, const sd_bus_error* error) {
  std::string text{what};
  text += ": ";
  text += error && error->message ? error->message : "no answer";
  return Error{std::move(text), {}};
}

class LogindWatch : public LockSleepSource, public std::enable_shared_from_this<LogindWatch> {
 public:
  LogindWatch(boost::asio::io_context& io, LockSleepEvents events)
      : io_{io}, events_{std::move(events)} {}

  // Posted, so opened() cannot run before the caller has the watch; a watch dropped before then
  // never connects.
  void open() {
    boost::asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->connect();
    });
  }

 private:
  // Every sd-bus callback gets the watch as its userdata; the slots that
  // hold them die with it.
  template <void (LogindWatch::*method)(sd_bus_message*)>
  static int dispatch(sd_bus_message* message, void* self, sd_bus_error*) {
    (static_cast<LogindWatch*>(self)->*method)(message);
    // Zero lets sd-bus offer the message to its other handlers. The methods return nothing, so a
    // signal they cannot read is simply ignored.
    return 0;
  }

  void connect() {
    // Without a bus neither part can work, so both outcomes carry the same error.
    auto bus = SystemBus::connect(io_);
    if (!bus) return tell(std::unexpected(bus.error()), std::unexpected(bus.error()));
    bus_ = std::move(*bus);
    sd_bus* b = bus_->get();
    sd_bus_slot* slot = nullptr;
    // Subscribed before any question is asked, so a sleep that begins during setup is not missed.
    int r = sd_bus_match_signal_async(b, &slot, kLogind, kManagerPath, kManager, "PrepareForSleep",
                                      dispatch<&LogindWatch::onPrepareForSleep>, nullptr, this);
    sleepMatch_.reset(slot);
    const char* id = std::getenv("XDG_SESSION_ID");
    // An empty id counts as unset. With XDG_SESSION_ID=3, GetSession("3") is asked and its reply
    // carries the session's object path.
    if (r >= 0 && id && *id) {
      r = sd_bus_call_method_async(b, &slot, kLogind, kManagerPath, kManager, "GetSession",
                                   dispatch<&LogindWatch::onSession>, this, "s", id);
    } else if (r >= 0) {
      // No session to watch: only whether logind answers at all.
      r = sd_bus_call_method_async(b, &slot, kLogind, kManagerPath, "org.freedesktop.DBus.Peer",
                                   "Ping", dispatch<&LogindWatch::onPing>, this, "");
    }
    pending_.reset(slot);
    if (r < 0) {
      const Error why{std::string{"asking logind: "} + std::strerror(-r), {}};
      return tell(std::unexpected(why), std::unexpected(why));
    }
    bus_->wake();
  }

  // Reports both outcomes together, once: an empty status means that part is offered, an error
  // says why it is not.
  void tell(Status sleep, Status lock) {
    if (told_) return;
    told_ = true;
    // A refused sleep gives up its match, so that no sleeping() follows the refusal.
    if (!sleep) sleepMatch_.reset();
    events_.opened(std::move(sleep), std::move(lock));
  }

  static Error noSession() { return Error{"lock: $XDG_SESSION_ID is not set", {}}; }

  // The content of the reply does not matter: any answer but an error shows that logind is there,
  // which is enough for sleep. Lock is still refused, as there is no session to watch.
  void onPing(sd_bus_message* reply) {
    pending_.reset();
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      const Error why = replyError("logind", sd_bus_message_get_error(reply));
      return tell(std::unexpected(why), std::unexpected(why));
    }
    tell({}, std::unexpected(noSession()));
  }

  void onSession(sd_bus_message* reply) {
    // The finished call's slot is released first, because watchSession() puts the next call's slot
    // in the same member; releasing it afterwards would cancel that new call.
    pending_.reset();
    const char* path = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "o", &path) < 0) {
      const sd_bus_error* error = sd_bus_message_get_error(reply);
      // No such session is logind's answer; no answer at all means no logind.
      const Error why = replyError("logind", error);
      // logind did answer, so sleep stays offered and only lock is refused. The null check covers
      // a reply that is no error but could not be read.
      if (error && sd_bus_error_has_name(error, "org.freedesktop.login1.NoSuchSession"))
        return tell({}, std::unexpected(Error::wrap("lock: the session", why)));
      return tell(std::unexpected(why), std::unexpected(why));
    }
    // path points into the reply, so it is valid only during this callback and must be used before
    // returning.
    watchSession(path);
  }

  // Subscribes to the session's two signals and its property changes, then asks for the current
  // hint. A failure here refuses lock alone, since logind has already answered.
  void watchSession(const char* path) {
    sd_bus* b = bus_->get();
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal_async(b, &slot, kLogind, path, kSession, "Lock",
                                      dispatch<&LogindWatch::onLock>, nullptr, this);
    lockMatch_.reset(slot);
    if (r >= 0)
      r = sd_bus_match_signal_async(b, &slot, kLogind, path, kSession, "Unlock",
                                    dispatch<&LogindWatch::onUnlock>, nullptr, this);
    unlockMatch_.reset(slot);
    if (r >= 0)
      r = sd_bus_match_signal_async(b, &slot, kLogind, path, kProperties, "PropertiesChanged",
                                    dispatch<&LogindWatch::onPropertiesChanged>, nullptr, this);
    hintMatch_.reset(slot);
    // The hint as it is now, once the matches above are in place (the bus
    // answers in order).
    if (r >= 0)
      r = sd_bus_call_method_async(b, &slot, kLogind, path, kProperties, "Get",
                                   dispatch<&LogindWatch::onLockedHint>, this, "ss", kSession,
                                   "LockedHint");
    pending_.reset(slot);
    if (r < 0)
      return tell({}, std::unexpected(Error{"lock: " + std::string{std::strerror(-r)}, {}}));
    bus_->wake();
  }

  void onLockedHint(sd_bus_message* reply) {
    pending_.reset();
    // sd-bus stores a D-Bus boolean as an int; a bool here would be too small for what it writes.
    int locked = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "v", "b", &locked) < 0)
      locked = 0;
    // A hint that cannot be read counts as unlocked and does not refuse lock, since the signals
    // still work. The opening is told before the state, and only a locked session is told: an
    // unlocked one produces no locked(false) here.
    tell({}, {});
    if (locked) events_.locked(true);
  }

  // logind sends true before the machine sleeps and false after it wakes, so one sleep gives
  // sleeping(true), then sleeping(false).
  void onPrepareForSleep(sd_bus_message* signal) {
    int sleeping = 0;
    if (sd_bus_message_read(signal, "b", &sleeping) >= 0) events_.sleeping(sleeping != 0);
  }

  // Repeats are not filtered: one locking can give locked(true) here and again when the desktop
  // sets LockedHint, so the receiver must accept the same state twice.
  void onLock(sd_bus_message*) { events_.locked(true); }
  void onUnlock(sd_bus_message*) { events_.locked(false); }

  // PropertiesChanged(interface, {name: value}, [invalidated]): only the
  // session's LockedHint matters here.
  void onPropertiesChanged(sd_bus_message* signal) {
    const char* interface = nullptr;
    // The session's object has properties of other interfaces too, and their changes arrive
    // through the same match.
    if (sd_bus_message_read(signal, "s", &interface) < 0 || std::strcmp(interface, kSession) != 0)
      return;
    if (sd_bus_message_enter_container(signal, 'a', "{sv}") < 0) return;
    // Enters one name and value pair per turn; zero marks the end of the array and a negative
    // result a malformed message, and both end the loop.
    while (sd_bus_message_enter_container(signal, 'e', "sv") > 0) {
      const char* name = nullptr;
      int locked = 0;
      if (sd_bus_message_read(signal, "s", &name) < 0) return;
      // Each value must be consumed, by reading or skipping, before its entry can be left. With
      // {IdleHint: false, LockedHint: true} the first value is skipped and the second gives
      // locked(true).
      if (std::strcmp(name, "LockedHint") == 0 &&
          sd_bus_message_read(signal, "v", "b", &locked) >= 0)
        events_.locked(locked != 0);
      else if (sd_bus_message_skip(signal, "v") < 0)
        return;
      if (sd_bus_message_exit_container(signal) < 0) return;
    }
  }

  boost::asio::io_context& io_;
  LockSleepEvents events_;
  // Declared before the slots, so it is destroyed after them: the callbacks are withdrawn while
  // the bus object still exists.
  std::unique_ptr<SystemBus> bus_;
  BusSlot sleepMatch_;
  BusSlot lockMatch_;
  BusSlot unlockMatch_;
  BusSlot hintMatch_;
  // The one method call in flight. The setup steps run one after another, so a single slot is
  // enough, and dropping it withdraws the callback.
  BusSlot pending_;
  bool told_ = false;
};

}  // namespace

std::shared_ptr<LockSleepSource> openLogindWatch(boost::asio::io_context& io,
                                                 LockSleepEvents events) {
  // open() uses weak_from_this(), which needs the shared_ptr to exist first.
  auto watch = std::make_shared<LogindWatch>(io, std::move(events));
  watch->open();
  return watch;
}

}  // namespace ovela
