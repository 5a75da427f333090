// A connection to the Wayland compositor ($WAYLAND_DISPLAY) whose events
// are read on the loop without blocking it: libwayland's read protocol
// (prepare, wait for the socket, read or cancel) on an Asio descriptor, with
// no thread and no timer. Its owner makes its proxies on display() and
// destroys them before the connection goes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>

#include "base/error.h"

struct wl_display;

namespace ovela {

class WaylandConnection {
 public:
  explicit WaylandConnection(boost::asio::io_context& io);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  // Loads libwayland-client and connects to $WAYLAND_DISPLAY.
  Status connect();
  wl_display* display() const { return display_; }

  // Dispatches the events already read, sends what is queued, then waits
  // for the compositor; once it has sent more, they are read and dispatched
  // and `then` runs with success, or with why the connection failed (then
  // also at once, from this call). Nothing runs once `owner` has expired.
  void next(std::weak_ptr<void> owner, std::function<void(const Status&)> then);

 private:
  Error failure();

  boost::asio::posix::stream_descriptor descriptor_;
  wl_display* display_ = nullptr;
  bool readPrepared_ = false;
};

}  // namespace ovela
