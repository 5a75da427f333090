#include "presence/idle_source_gnome.h"

#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "desktop/bus.h"

namespace ovela {
namespace {

constexpr const char* kService = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";

class GnomeSource : public IdleSourceBase, public std::enable_shared_from_this<GnomeSource> {
 public:
  GnomeSource(boost::asio::io_context& io, const IdleWatch& watch, IdleEvents events)
      : IdleSourceBase{"gnome", watch, std::move(events)}, io_{io} {}

  void open() {
    boost::asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->connect();
    });
  }

 private:
  void connect() {
    auto bus = Bus::connect(io_, BusKind::session);
    if (!bus) return end(bus.error());
    bus_ = std::move(*bus);
    Status asked = bus_->matchSignal(BusSignal{kService, kPath, kInterface, "WatchFired"},
                                     relay(&GnomeSource::onWatchFired));
    if (asked)
      asked = bus_->watchOwner(kService, [weak = weak_from_this()](const std::string& owner) {
        if (auto self = weak.lock()) self->onOwnerChanged(owner);
      });
    if (asked)
      asked = callMonitor("AddIdleWatch", relay(&GnomeSource::onIdleWatchAdded), "t",
                          static_cast<std::uint64_t>(watch().threshold.count()));
    if (!asked) end(asked.error());
  }

  // A bus callback that reaches this source only while it lives, and keeps
  // it alive to its end: a source that ends may be dropped by its owner
  // inside the callback.
  template <class Method>
  std::function<void(sd_bus_message*)> relay(Method method) {
    return [weak = weak_from_this(), method](sd_bus_message* message) {
      if (auto self = weak.lock()) ((*self).*method)(message);
    };
  }

  template <class... Args>
  Status callMonitor(const char* member, Bus::OnReply onReply, const char* types = "",
                     Args... args) {
    return bus_->callMethod(BusMethod{kService, kPath, kInterface, member}, std::move(onReply),
                            types, args...);
  }

  // The reply's watch id, or an error that names the call.
  static Result<std::uint32_t> watchId(sd_bus_message* reply, std::string_view call) {
    std::uint32_t id = 0;
    if (const std::string error = busErrorText(reply); !error.empty())
      return std::unexpected(Error{std::string{call} + ": " + error, {}});
    if (sd_bus_message_read(reply, "u", &id) < 0)
      return std::unexpected(Error{std::string{call} + ": a reply without a watch id", {}});
    return id;
  }

  void onIdleWatchAdded(sd_bus_message* reply) {
    wokeUp();
    auto id = watchId(reply, "GNOME's idle monitor");
    if (!id) return end(id.error());
    idleWatch_ = *id;
    opened();
  }

  void onWatchFired(sd_bus_message* signal) {
    wokeUp();
    std::uint32_t id = 0;
    if (sd_bus_message_read(signal, "u", &id) < 0 || ended()) return;
    if (id == idleWatch_ && phase_ == Phase::active) return becameIdle();
    if (id != activeWatch_ || activeWatch_ == 0) return;
    activeWatch_ = 0;
    if (phase_ == Phase::asking) {
      phase_ = Phase::askingBack;
    } else if (phase_ == Phase::idle) {
      phase_ = Phase::active;
      active();
    }
  }

  // The active watch first, so that no input after the idle watch fired is
  // missed; then the idle time, for when the last input was.
  void becameIdle() {
    phase_ = Phase::asking;
    const WallTime firedAt = watch().now();
    Status asked = callMonitor("AddUserActiveWatch", relay(&GnomeSource::onActiveWatchAdded));
    if (asked)
      asked = callMonitor("GetIdletime", [weak = weak_from_this(), firedAt](sd_bus_message* reply) {
        if (auto self = weak.lock()) self->onIdletime(reply, firedAt);
      });
    if (!asked) end(asked.error());
  }

  void onActiveWatchAdded(sd_bus_message* reply) {
    wokeUp();
    auto id = watchId(reply, "adding GNOME's user active watch");
    if (!id) return end(id.error());
    activeWatch_ = *id;
  }

  void onIdletime(sd_bus_message* reply, WallTime firedAt) {
    wokeUp();
    std::uint64_t idleMs = 0;
    if (!busErrorText(reply).empty() || sd_bus_message_read(reply, "t", &idleMs) < 0) idleMs = 0;
    const WallTime now = watch().now();
    // Input since the watch fired resets the idle time: then the watch's
    // own moment tells.
    const std::chrono::milliseconds idleFor{static_cast<std::int64_t>(idleMs)};
    const auto threshold = watch().threshold;
    const WallTime since = idleFor >= threshold ? now - idleFor : firedAt - threshold;
    const bool backMeanwhile = phase_ == Phase::askingBack;
    phase_ = backMeanwhile ? Phase::active : Phase::idle;
    idle(since);
    if (backMeanwhile) active();
  }

  // Told once the bus has said who owns the monitor, and at each change
  // after. No owner at the start is the call's to tell (it fails); the
  // watches belong to the owner that took them.
  void onOwnerChanged(const std::string& owner) {
    wokeUp();
    if (owner_.empty()) {
      owner_ = owner;
    } else if (owner != owner_) {
      end(Error{"GNOME's idle monitor left the session bus", {}});
    }
  }

  boost::asio::io_context& io_;
  std::unique_ptr<Bus> bus_;
  std::string owner_;  // the monitor's unique name, once known
  std::uint32_t idleWatch_ = 0;
  std::uint32_t activeWatch_ = 0;
  // active: no input for less than the threshold; asking: the idle watch
  // fired and the idle time is asked; askingBack: input came meanwhile;
  // idle: told, waiting for the active watch.
  enum class Phase { active, asking, askingBack, idle };
  Phase phase_ = Phase::active;
};

}  // namespace

std::shared_ptr<IdleSource> openGnomeIdleSource(boost::asio::io_context& io, const IdleWatch& watch,
                                                IdleEvents events) {
  return startOpening<GnomeSource>(io, watch, std::move(events));
}

}  // namespace ovela
