#include "presence/idle_source_wayland.h"

#include <wayland-client.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ext-idle-notify-v1-client-protocol.h"
#include "libraries/libwayland_client.h"

namespace ovela {
namespace {

using Wait = boost::asio::posix::descriptor_base::wait_type;

class WaylandSource : public IdleSourceBase, public std::enable_shared_from_this<WaylandSource> {
 public:
  WaylandSource(boost::asio::io_context& io, const IdleWatch& watch, IdleEvents events)
      : IdleSourceBase{"wayland", watch, std::move(events)}, descriptor_{io} {}

  ~WaylandSource() override {
    if (readPrepared_) wl_display_cancel_read(display_);
    // The descriptor is libwayland's own: it closes it.
    if (descriptor_.is_open()) descriptor_.release();
    if (notification_) ext_idle_notification_v1_destroy(notification_);
    if (listed_) wl_callback_destroy(listed_);
    if (notifier_) ext_idle_notifier_v1_destroy(notifier_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }

  // Connects now and asks for the globals; their list ends with the sync's
  // answer, when the outcome is told.
  void open() {
    if (Status status = connect(); !status) {
      boost::asio::post(descriptor_.get_executor(),
                        [weak = weak_from_this(), status = std::move(status)] {
                          if (auto self = weak.lock()) self->end(status.error());
                        });
      return;
    }
    boost::asio::post(descriptor_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->waitForEvents();
    });
  }

 private:
  Status connect() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return std::unexpected(Error{"$WAYLAND_DISPLAY is not set", {}});
    if (auto loaded = loadLibrary(libwayland_client); !loaded)
      return std::unexpected(loaded.error());
    display_ = wl_display_connect(name);
    if (!display_)
      return std::unexpected(Error::fromErrno("connecting to Wayland display", name, errno));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    listed_ = wl_display_sync(display_);
    wl_callback_add_listener(listed_, &kListedListener, this);
    boost::system::error_code error;
    descriptor_.assign(wl_display_get_fd(display_), error);
    if (error)
      return std::unexpected(Error{"watching the Wayland connection: " + error.message(), {}});
    return {};
  }

  // Dispatches what has been read, sends what is queued, then waits for the
  // compositor. libwayland's read protocol: prepare, wait, read or cancel.
  void waitForEvents() {
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return fail();
    }
    readPrepared_ = true;
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) return fail();
    descriptor_.async_wait(Wait::wait_read, [weak = weak_from_this()](auto error) {
      auto self = weak.lock();
      if (!self || error) return;
      self->onReadable();
    });
  }

  void onReadable() {
    wokeUp();
    readPrepared_ = false;
    if (wl_display_read_events(display_) < 0 && errno != EAGAIN) return fail();
    if (wl_display_dispatch_pending(display_) < 0) return fail();
    if (!ended()) waitForEvents();
  }

  void fail() {
    if (readPrepared_) {
      wl_display_cancel_read(display_);
      readPrepared_ = false;
    }
    const int error = wl_display_get_error(display_);
    end(Error{std::string{"the compositor closed the connection"} +
                  (error ? std::string{": "} + std::strerror(error) : std::string{}),
              {}});
  }

  void onGlobal(std::uint32_t id, const char* interface, std::uint32_t) {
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
    wl_callback_destroy(listed_);
    listed_ = nullptr;
    if (notification_) return opened();
    if (!notifier_) return end(Error{"the compositor offers no ext_idle_notifier_v1", {}});
    if (!seat_) return end(Error{"the compositor offers no seat", {}});
    notification_ = ext_idle_notifier_v1_get_idle_notification(
        notifier_, static_cast<std::uint32_t>(watch().threshold.count()), seat_);
    ext_idle_notification_v1_add_listener(notification_, &kNotificationListener, this);
    listed_ = wl_display_sync(display_);
    wl_callback_add_listener(listed_, &kListedListener, this);
  }

  static const wl_registry_listener kRegistryListener;
  static const wl_callback_listener kListedListener;
  static const ext_idle_notification_v1_listener kNotificationListener;

  boost::asio::posix::stream_descriptor descriptor_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_callback* listed_ = nullptr;
  wl_seat* seat_ = nullptr;
  ext_idle_notifier_v1* notifier_ = nullptr;
  ext_idle_notification_v1* notification_ = nullptr;
  bool readPrepared_ = false;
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
          self->idle(self->watch().now() - self->watch().threshold);
        },
    .resumed = [](void* data,
                  ext_idle_notification_v1*) { static_cast<WaylandSource*>(data)->active(); },
};

}  // namespace

std::shared_ptr<IdleSource> openWaylandIdleSource(boost::asio::io_context& io,
                                                  const IdleWatch& watch, IdleEvents events) {
  return startOpening<WaylandSource>(io, watch, std::move(events));
}

}  // namespace ovela
