/*
 * Follows one screen saver service on the session bus and reports whether it covers the screen.
 * From the loop it connects, matches ActiveChanged and then watches who owns the service's name;
 * an owner is asked GetActive, and its answer opens the source. After that the signals tell each
 * change, and a change of owner starts the question again. The two services differ only in the
 * constants of Service, and the callbacks hold the source weakly, so dropping it silences them.
 */
#include "presence/screen_saver_bus.h"

#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "desktop/bus.h"

namespace ovela {
namespace {

struct Service {
  std::string_view source;  // the source's name
  const char* name;
  const char* path;
  const char* interface;
};

// These two live as long as the program, which lets a source keep a mere reference to its Service.
constexpr Service kGnome{"gnome", "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                         "org.gnome.ScreenSaver"};
constexpr Service kFreedesktop{"freedesktop", "org.freedesktop.ScreenSaver",
                               "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"};

class BusScreenSaver : public ScreenSaverSourceBase,
                       public std::enable_shared_from_this<BusScreenSaver> {
 public:
  BusScreenSaver(boost::asio::io_context& io, const Service& service, ScreenSaverEvents events)
      : ScreenSaverSourceBase{service.source, std::move(events)}, io_{io}, service_{service} {}

  void open() {
    boost::asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->connect();
    });
  }

 private:
  void connect() {
    auto bus = Bus::connect(io_, BusKind::session, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->end(Error{"the session bus closed the connection", {}});
    });
    if (!bus) return end(bus.error());
    bus_ = std::move(*bus);
    // Matched before any owner is asked, so that a change just after the GetActive answer is not
    // missed.
    Status asked = bus_->matchSignal({service_.name, nullptr, service_.interface, "ActiveChanged"},
                                     relay(&BusScreenSaver::onActiveChanged));
    if (asked)
      asked = bus_->watchOwner(service_.name, [weak = weak_from_this()](const std::string& owner) {
        if (auto self = weak.lock()) self->onOwner(owner);
      });
    if (!asked) end(asked.error());
  }

  template <class Method>
  std::function<void(sd_bus_message*)> relay(Method method) {
    return [weak = weak_from_this(), method](sd_bus_message* message) {
      if (auto self = weak.lock()) ((*self).*method)(message);
    };
  }

  // The first owner the bus tells, then each change. The screen is not
  // known to be covered once its service has gone; one that takes the name
  // later is asked its state.
  void onOwner(const std::string& owner) {
    // Only the first answer may decline the source for want of an owner. Later an empty owner
    // means that the service has left: the screen counts as uncovered and the source stays, ready
    // for the next owner.
    const bool first = !ownerKnown_;
    ownerKnown_ = true;
    owner_ = owner;
    if (owner_.empty() && first)
      return end(Error{std::string{"no "} + service_.name + " on the session bus", {}});
    if (owner_.empty()) return changed(false);
    askActive();
  }

  // GetActive from the owner itself, which starts no service.
  void askActive() {
    // A copy, because owner_ may change before the reply comes; onActive() compares the two.
    const std::string asked = owner_;
    const Status sent =
        bus_->callMethod({asked.c_str(), service_.path, service_.interface, "GetActive"},
                         [weak = weak_from_this(), asked](sd_bus_message* reply) {
                           if (auto self = weak.lock()) self->onActive(reply, asked);
                         });
    if (!sent) end(sent.error());
  }

  // If the question went to ":1.7" and ":1.9" has taken the name since, the old reply is dropped
  // and the one from ":1.9" decides. An error or an unreadable reply from the present owner ends
  // the source.
  void onActive(sd_bus_message* reply, const std::string& asked) {
    // An answer from an owner that has left since tells nothing.
    if (asked != owner_) return;
    int active = 0;
    if (const std::string error = busErrorText(reply); !error.empty())
      return end(Error{std::string{service_.name} + ": " + error, {}});
    if (sd_bus_message_read(reply, "b", &active) < 0)
      return end(Error{std::string{service_.name} + ": a GetActive reply without a state", {}});
    // Opened first, so that the receiver knows the source is in use before it hears of a covered
    // screen.
    opened();
    changed(active != 0);
  }

  // The bus takes only the owner's.
  void onActiveChanged(sd_bus_message* signal) {
    int active = 0;
    // A signal without a readable state is ignored, which leaves the last state told in force.
    if (sd_bus_message_read(signal, "b", &active) < 0) return;
    changed(active != 0);
  }

  boost::asio::io_context& io_;
  const Service& service_;
  std::unique_ptr<Bus> bus_;
  std::string owner_;
  bool ownerKnown_ = false;
};

std::shared_ptr<ScreenSaverSource> openService(boost::asio::io_context& io, const Service& service,
                                               ScreenSaverEvents events) {
  // The source must belong to a shared_ptr before open(), which takes a weak pointer from it.
  auto source = std::make_shared<BusScreenSaver>(io, service, std::move(events));
  source->open();
  return source;
}

}  // namespace

std::shared_ptr<ScreenSaverSource> openGnomeScreenSaver(boost::asio::io_context& io,
                                                        ScreenSaverEvents events) {
  return openService(io, kGnome, std::move(events));
}

std::shared_ptr<ScreenSaverSource> openFreedesktopScreenSaver(boost::asio::io_context& io,
                                                              ScreenSaverEvents events) {
  return openService(io, kFreedesktop, std::move(events));
}

}  // namespace ovela
