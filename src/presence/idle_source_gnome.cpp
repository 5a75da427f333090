#include "presence/idle_source_gnome.h"

#include <boost/asio/post.hpp>
#include <cstring>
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
    const std::string fired = std::string{"type='signal',path='"} + kPath + "',interface='" +
                              kInterface + "',member='WatchFired'";
    const std::string gone =
        std::string{
            "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
            "arg0='"} +
        kService + "'";
    Status asked = bus_->match(fired, relay(&GnomeSource::onWatchFired));
    if (asked) asked = bus_->match(gone, relay(&GnomeSource::onOwnerChanged));
    if (asked)
      asked = callMonitor("AddIdleWatch", relay(&GnomeSource::onIdleWatchAdded), "t",
                          static_cast<std::uint64_t>(watch().threshold.count()));
    if (!asked) end(asked.error());
  }

  // A bus callback that reaches this source only while it lives.
  template <class Method>
  std::function<void(sd_bus_message*)> relay(Method method) {
    return [weak = weak_from_this(), method](sd_bus_message* message) {
      if (auto self = weak.lock()) ((*self).*method)(message);
    };
  }

  template <class... Args>
  Status callMonitor(const char* member, Bus::OnReply onReply, const char* types, Args... args) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_->get(), &raw, kService, kPath, kInterface, member);
    BusMessage call{raw};
    if (r >= 0 && types) r = sd_bus_message_append(raw, types, args...);
    if (r < 0)
      return std::unexpected(
          Error{std::string{"asking for "} + member + ": " + std::strerror(-r), {}});
    return bus_->call(call.get(), std::move(onReply));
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
    const std::int64_t firedAt = watch().now();
    Status asked =
        callMonitor("AddUserActiveWatch", relay(&GnomeSource::onActiveWatchAdded), nullptr);
    if (asked)
      asked = callMonitor(
          "GetIdletime",
          [weak = weak_from_this(), firedAt](sd_bus_message* reply) {
            if (auto self = weak.lock()) self->onIdletime(reply, firedAt);
          },
          nullptr);
    if (!asked) end(asked.error());
  }

  void onActiveWatchAdded(sd_bus_message* reply) {
    wokeUp();
    auto id = watchId(reply, "adding GNOME's user active watch");
    if (!id) return end(id.error());
    activeWatch_ = *id;
  }

  void onIdletime(sd_bus_message* reply, std::int64_t firedAt) {
    wokeUp();
    std::uint64_t idleMs = 0;
    if (!busErrorText(reply).empty() || sd_bus_message_read(reply, "t", &idleMs) < 0) idleMs = 0;
    const std::int64_t now = watch().now();
    // Input since the watch fired resets the idle time: then the watch's
    // own moment tells.
    const auto threshold = watch().threshold.count();
    const std::int64_t since = static_cast<std::int64_t>(idleMs) >= threshold
                                   ? now - static_cast<std::int64_t>(idleMs)
                                   : firedAt - threshold;
    const bool backMeanwhile = phase_ == Phase::askingBack;
    phase_ = backMeanwhile ? Phase::active : Phase::idle;
    idle(since);
    if (backMeanwhile) active();
  }

  void onOwnerChanged(sd_bus_message* signal) {
    wokeUp();
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0) return;
    if (after && !*after) end(Error{"GNOME's idle monitor left the session bus", {}});
  }

  boost::asio::io_context& io_;
  std::unique_ptr<Bus> bus_;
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
