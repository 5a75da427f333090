/*
 * Turns the compositor's idled and resumed events into idle() and active(). Opening takes two
 * round trips: the first lists the globals, from which the notifier and a seat are bound, and the
 * second follows the creation of the notification and ends in opened(). After that the source
 * keeps asking the connection for the next read until one fails or the source has ended.
 */
#include "presence/idle_source_wayland.h"

#include <wayland-client.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "ext-idle-notify-v1-client-protocol.h"
#include "presence/wayland_connection.h"

namespace ovela {
namespace {

class WaylandSource : public IdleSourceBase, public std::enable_shared_from_this<WaylandSource> {
 public:
  WaylandSource(boost::asio::io_context& io, const IdleWatch& watch, IdleEvents events)
      : IdleSourceBase{"wayland", watch, std::move(events)}, io_{io}, connection_{io} {}

  // The proxies go before the connection (a member).
  ~WaylandSource() override {
    // A null member was never created or, for listed_, was already destroyed by onListed(), so a
    // source that failed early destroys only what it has.
    if (notification_) ext_idle_notification_v1_destroy(notification_);
    if (listed_) wl_callback_destroy(listed_);
    if (notifier_) ext_idle_notifier_v1_destroy(notifier_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
  }

  // Connects now and asks for the globals; their list ends with the sync's
  // answer, when the outcome is told.
  void open() {
    // A failure is posted, not told here, because startOpening() has not yet returned the source
    // to its caller.
    if (Status status = connect(); !status) {
      boost::asio::post(io_, [weak = weak_from_this(), status = std::move(status)] {
        if (auto self = weak.lock()) self->end(status.error());
      });
      return;
    }
    boost::asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->waitForEvents();
    });
  }

 private:
  Status connect() {
    if (Status connected = connection_.connect(); !connected) return connected;
    display_ = connection_.display();
    registry_ = wl_display_get_registry(display_);
    // The listeners hold a bare pointer to this source, which is why the destructor must destroy
    // the proxies.
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // The compositor handles requests in order, so this answer comes after the globals that the
    // registry request lists.
    listed_ = wl_display_sync(display_);
    wl_callback_add_listener(listed_, &kListedListener, this);
    return {};
  }

  void waitForEvents() {
    connection_.next(weak_from_this(), [this](const Status& read) {
      wokeUp();
      if (!read) return end(read.error());
      // onListed() may have ended the source, for example when no seat was listed; then no further
      // read is asked for.
      if (!ended()) waitForEvents();
    });
  }

  void onGlobal(std::uint32_t id, const char* interface, std::uint32_t) {
    // The first global of each kind is kept: with two seats, the second finds seat_ set and is
    // passed over. Both are bound at version 1, whatever version is offered.
    if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 && !notifier_) {
      notifier_ = static_cast<ext_idle_notifier_v1*>(
          wl_registry_bind(registry_, id, &ext_idle_notifier_v1_interface, 1));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat_) {
      seat_ = static_cast<wl_seat*>(wl_registry_bind(registry_, id, &wl_seat_interface, 1));
    }
  }

  // The first answer ends the list of globals; the second comes after what
  // the compositor sends for the bound seat and the new notification, so
  // that nothing of the opening wakes the loop once it is told.
  void onListed() {
    // A sync callback fires once. Clearing the pointer keeps the destructor from destroying it
    // again and frees the member for the second sync.
    wl_callback_destroy(listed_);
    listed_ = nullptr;
    // Null at the first answer and set at the second, so this test tells the two apart.
    if (notification_) return opened();
    if (!notifier_) return end(Error{"the compositor offers no ext_idle_notifier_v1", {}});
    if (!seat_) return end(Error{"the compositor offers no seat", {}});
    // The protocol takes the timeout in milliseconds, the threshold's own unit: five minutes goes
    // out as 300000.
    notification_ = ext_idle_notifier_v1_get_idle_notification(
        notifier_, static_cast<std::uint32_t>(watch().threshold.count()), seat_);
    ext_idle_notification_v1_add_listener(notification_, &kNotificationListener, this);
    listed_ = wl_display_sync(display_);
    wl_callback_add_listener(listed_, &kListedListener, this);
  }

  static const wl_registry_listener kRegistryListener;
  static const wl_callback_listener kListedListener;
  static const ext_idle_notification_v1_listener kNotificationListener;

  boost::asio::io_context& io_;
  WaylandConnection connection_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_callback* listed_ = nullptr;
  wl_seat* seat_ = nullptr;
  ext_idle_notifier_v1* notifier_ = nullptr;
  ext_idle_notification_v1* notification_ = nullptr;
};

const wl_registry_listener WaylandSource::kRegistryListener{
    .global =
        [](void* self, wl_registry*, std::uint32_t id, const char* interface,
           std::uint32_t version) {
          static_cast<WaylandSource*>(self)->onGlobal(id, interface, version);
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};
const wl_callback_listener WaylandSource::kListedListener{
    .done = [](void* self, wl_callback*,
               std::uint32_t) { static_cast<WaylandSource*>(self)->onListed(); },
};
// The compositor sends "idled" when the threshold has passed without
// input, so the last input was that long ago.
const ext_idle_notification_v1_listener WaylandSource::kNotificationListener{
    .idled =
        [](void* data, ext_idle_notification_v1*) {
          auto* self = static_cast<WaylandSource*>(data);
          // With a threshold of five minutes and the event at 12:05:00, the last input is told as
          // 12:00:00.
          self->idle(self->watch().now() - self->watch().threshold);
        },
    .resumed = [](void* data,
                  ext_idle_notification_v1*) { static_cast<WaylandSource*>(data)->active(); },
};

}  // namespace

std::shared_ptr<IdleSource> openWaylandIdleSource(boost::asio::io_context& io,
                                                  const IdleWatch& watch, IdleEvents events) {
  // open() uses weak_from_this(), so the source must already be held by a shared_ptr, as
  // startOpening() sees to.
  return startOpening<WaylandSource>(io, watch, std::move(events));
}

}  // namespace ovela
