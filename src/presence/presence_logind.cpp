/*
 * Turns logind's bus messages into the LockSleepEvents callbacks. From the loop it connects,
 * matches the sleep signal, and then looks up the session by its id or, without an id, merely
 * pings logind. The session's path leads to three more matches and one read of LockedHint, whose
 * reply completes the opening. Success and failure alike end in tell(), which reports sleep and
 * lock once and drops the connection when sleep cannot be watched. The matched signals drive
 * locked() and sleeping().
 */
#include "presence/presence_logind.h"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "desktop/bus.h"

namespace ovela {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// A null error, as from a reply that is no error but cannot be read, and an error without a
// message both read as "no answer": "logind: no answer".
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

  void open() {
    // Posted, so that opened cannot run before the caller holds the watch. This cannot move to the
    // constructor, where weak_from_this() is still empty.
    boost::asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->connect();
    });
  }

 private:
  // A bus callback that reaches this watch only while it lives, and keeps
  // it alive to its end: a callback may end the watch's owner's hold.
  using Handler = void (LogindWatch::*)(sd_bus_message*);
  std::function<void(sd_bus_message*)> to(Handler handler) {
    return [weak = weak_from_this(), handler](sd_bus_message* message) {
      if (auto self = weak.lock()) ((*self).*handler)(message);
    };
  }

  // logind's signal, from logind alone.
  Status watchSignal(const char* path, const char* interface, const char* member, Handler handler) {
    return bus_->matchSignal(BusSignal{kLogind, path, interface, member}, to(handler));
  }

  // Calls logind's `member`, with the arguments as sd_bus_message_append
  // takes them.
  template <class... Args>
  Status ask(const char* path, const char* interface, const char* member, Handler onReply,
             const char* types = "", Args... args) {
    return bus_->callMethod(BusMethod{kLogind, path, interface, member}, to(onReply), types,
                            args...);
  }

  void connect() {
    auto bus = Bus::connect(io_, BusKind::system);
    if (!bus) return tell(std::unexpected(bus.error()), std::unexpected(bus.error()));
    bus_ = std::move(*bus);
    // Matched before logind is asked anything, so that a suspend beginning while the answer is on
    // its way is still told.
    Status asked =
        watchSignal(kManagerPath, kManager, "PrepareForSleep", &LogindWatch::onPrepareForSleep);
    const char* id = std::getenv("XDG_SESSION_ID");
    // An empty id counts as unset.
    if (asked && id && *id) {
      asked = ask(kManagerPath, kManager, "GetSession", &LogindWatch::onSession, "s", id);
    } else if (asked) {
      // No session to watch: only whether logind answers at all.
      asked = ask(kManagerPath, "org.freedesktop.DBus.Peer", "Ping", &LogindWatch::onPing);
    }
    // A match or call that failed at once brings no reply to wait for, so the opening ends here,
    // with one reason for both.
    if (!asked) {
      const Error why = Error::wrap("asking logind", asked.error());
      tell(std::unexpected(why), std::unexpected(why));
    }
  }

  // Without sleep there is no lock either, and nothing to keep the
  // connection for.
  void tell(Status sleep, Status lock) {
    // Several paths can end the opening, but only the first may report: the monitor counts each
    // report as one settled source.
    if (told_) return;
    told_ = true;
    if (!sleep) bus_.reset();
    events_.opened(std::move(sleep), std::move(lock));
  }

  static Error noSession() { return Error{"lock: $XDG_SESSION_ID is not set", {}}; }

  void onPing(sd_bus_message* reply) {
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      const Error why = replyError("logind", sd_bus_message_get_error(reply));
      return tell(std::unexpected(why), std::unexpected(why));
    }
    // The answer proves that logind is there, so the match made in connect() serves for sleep;
    // only lock is refused.
    tell({}, std::unexpected(noSession()));
  }

  void onSession(sd_bus_message* reply) {
    const char* path = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "o", &path) < 0) {
      const sd_bus_error* error = sd_bus_message_get_error(reply);
      // No such session is logind's answer; no answer at all means no logind.
      const Error why = replyError("logind", error);
      if (error && sd_bus_error_has_name(error, "org.freedesktop.login1.NoSuchSession"))
        return tell({}, std::unexpected(Error::wrap("lock: the session", why)));
      return tell(std::unexpected(why), std::unexpected(why));
    }
    // The path is memory of the reply, so it is valid only while this callback runs.
    watchSession(path);
  }

  // The first step that fails ends the chain, and then only lock is reported as unwatched. The
  // signals and the property can tell the same lock twice; the monitor's change() ignores the
  // repeat.
  void watchSession(const char* path) {
    Status asked = watchSignal(path, kSession, "Lock", &LogindWatch::onLock);
    if (asked) asked = watchSignal(path, kSession, "Unlock", &LogindWatch::onUnlock);
    if (asked)
      asked =
          watchSignal(path, kProperties, "PropertiesChanged", &LogindWatch::onPropertiesChanged);
    // The hint as it is now, once the matches above are in place (the bus
    // answers in order).
    if (asked)
      asked =
          ask(path, kProperties, "Get", &LogindWatch::onLockedHint, "ss", kSession, "LockedHint");
    if (!asked) tell({}, std::unexpected(Error::wrap("lock", asked.error())));
  }

  // A hint that cannot be read counts as unlocked, and lock is still reported as watched, because
  // the matches work without it.
  void onLockedHint(sd_bus_message* reply) {
    int locked = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "v", "b", &locked) < 0)
      locked = 0;
    tell({}, {});
    // Told after opened, and only when locked: unlocked is what the receiver assumes at the start.
    if (locked) events_.locked(true);
  }

  void onPrepareForSleep(sd_bus_message* signal) {
    int sleeping = 0;
    if (sd_bus_message_read(signal, "b", &sleeping) >= 0) events_.sleeping(sleeping != 0);
  }

  void onLock(sd_bus_message*) { events_.locked(true); }
  void onUnlock(sd_bus_message*) { events_.locked(false); }

  // PropertiesChanged(interface, {name: value}, [invalidated]): only the
  // session's LockedHint matters here.
  void onPropertiesChanged(sd_bus_message* signal) {
    // Properties of the object's other interfaces arrive by the same signal, so the interface is
    // checked before the values are read.
    const char* interface = nullptr;
    if (sd_bus_message_read(signal, "s", &interface) < 0 || std::strcmp(interface, kSession) != 0)
      return;
    if (sd_bus_message_enter_container(signal, 'a', "{sv}") < 0) return;
    // An entry can be left only once it is read to its end, so the value of any other property has
    // to be skipped. Of {IdleHint: false, LockedHint: true}, the first is skipped and the second
    // tells locked(true).
    while (sd_bus_message_enter_container(signal, 'e', "sv") > 0) {
      const char* name = nullptr;
      int locked = 0;
      if (sd_bus_message_read(signal, "s", &name) < 0) return;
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
  std::unique_ptr<Bus> bus_;
  bool told_ = false;
};

}  // namespace

std::shared_ptr<LockSleepSource> openLogindWatch(boost::asio::io_context& io,
                                                 LockSleepEvents events) {
  auto watch = std::make_shared<LogindWatch>(io, std::move(events));
  watch->open();
  return watch;
}

}  // namespace ovela
