/*
 * Drives libwayland's read protocol from Asio. After connect(), each next() makes one round: empty
 * the queue, announce a read, flush, wait, then read and dispatch; the caller calls it again for
 * more. readPrepared_ records an announced read, which must be either carried out or cancelled,
 * and so links next(), failure() and the destructor.
 */
#include "presence/wayland_connection.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "libraries/libwayland_client.h"

namespace ovela {

using Wait = boost::asio::posix::descriptor_base::wait_type;

WaylandConnection::WaylandConnection(boost::asio::io_context& io) : descriptor_{io} {}

WaylandConnection::~WaylandConnection() {
  if (readPrepared_) wl_display_cancel_read(display_);
  // The descriptor is libwayland's own: it closes it.
  if (descriptor_.is_open()) descriptor_.release();
  // Null when the library did not load or the connection failed, so no libwayland call is made
  // then.
  if (display_) wl_display_disconnect(display_);
}

Status WaylandConnection::connect() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return std::unexpected(Error{"$WAYLAND_DISPLAY is not set", {}});
  if (auto loaded = loadLibrary(libwayland_client); !loaded) return std::unexpected(loaded.error());
  display_ = wl_display_connect(name);
  if (!display_)
    return std::unexpected(Error::fromErrno("connecting to Wayland display", name, errno));
  boost::system::error_code error;
  // If this fails, display_ stays set and the destructor disconnects it.
  descriptor_.assign(wl_display_get_fd(display_), error);
  if (error)
    return std::unexpected(Error{"watching the Wayland connection: " + error.message(), {}});
  return {};
}

void WaylandConnection::next(std::weak_ptr<void> owner, std::function<void(const Status&)> then) {
  // prepare_read refuses while events are queued; dispatching them first keeps the wait below from
  // sleeping on events that have already arrived.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return then(std::unexpected(failure()));
  }
  readPrepared_ = true;
  // EAGAIN means the socket is full: the unsent requests stay queued for a later flush.
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) return then(std::unexpected(failure()));
  descriptor_.async_wait(Wait::wait_read,
                         [this, owner = std::move(owner), then = std::move(then)](auto error) {
                           // The owner keeps the connection: alive, so is `this`.
                           const auto alive = owner.lock();
                           if (!alive || error) return;
                           // Cleared before the read, which uses up the announcement even when it
                           // fails; otherwise failure() would cancel it a second time.
                           readPrepared_ = false;
                           if (wl_display_read_events(display_) < 0 && errno != EAGAIN)
                             return then(std::unexpected(failure()));
                           if (wl_display_dispatch_pending(display_) < 0)
                             return then(std::unexpected(failure()));
                           then({});
                         });
}

Error WaylandConnection::failure() {
  if (readPrepared_) {
    wl_display_cancel_read(display_);
    readPrepared_ = false;
  }
  // Zero when libwayland recorded no error; the text then ends without a reason. With EPIPE it
  // ends in ": Broken pipe".
  const int error = wl_display_get_error(display_);
  return Error{std::string{"the compositor closed the connection"} +
                   (error ? std::string{": "} + std::strerror(error) : std::string{}),
               {}};
}

}  // namespace ovela
