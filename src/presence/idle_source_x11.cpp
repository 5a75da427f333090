#include "presence/idle_source_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
// Xlib's `Status` is a macro for int; the host's is its own type.
#undef Status

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace ovela {
namespace {

// While away, the first input is seen within this.
constexpr auto kAwayCheckInterval = std::chrono::seconds{1};

// Xlib's defaults end the process on a protocol or connection error. The
// host is this process's only X client, and a display that goes away is
// only a lost source to it, so errors are left to the calls that see them.
int ignoreXError(Display*, XErrorEvent*) { return 0; }
int ignoreXIOError(Display*) { return 0; }

void quietXlibErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(ignoreXIOError);
  });
}

// Closing a display whose server is gone makes Xlib talk to it, fail, and
// unlock the display's mutex a second time (its I/O error path unlocks it and
// returns to a caller that unlocks it again). Such a display is kept as it is
// instead: one per lost server, and a host opens X11 once.
void abandon(Display* display) {
  static auto* abandoned = new std::vector<Display*>;
  abandoned->push_back(display);
}

struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct FreeInfo {
  void operator()(XScreenSaverInfo* info) const { XFree(info); }
};

class X11Source : public IdleSourceBase, public std::enable_shared_from_this<X11Source> {
 public:
  X11Source(boost::asio::io_context& io, const IdleWatch& watch, IdleEvents events)
      : IdleSourceBase{"x11", watch, std::move(events)}, timer_{io}, connection_{io} {}

  ~X11Source() override {
    if (serverGone_ || dead_) abandon(display_.release());
  }

  // Connects now; tells the outcome from the loop.
  void open() {
    Status status = connect();
    boost::asio::post(timer_.get_executor(), [weak = weak_from_this(), status = std::move(status)] {
      auto self = weak.lock();
      if (!self) return;
      if (!status) return self->end(status.error());
      self->opened();
      self->watchConnection();
      self->check();
    });
  }

 private:
  Status connect() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::unexpected(Error{"$DISPLAY is not set", {}});
    // There $DISPLAY is XWayland, whose idle time counts only the input to
    // X11 windows: the user typing elsewhere would look away.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
      return std::unexpected(
          Error{"a Wayland session: XWayland sees only the input to X11 windows", {}});
    quietXlibErrors();
    display_.reset(XOpenDisplay(name));
    if (!display_) return std::unexpected(Error{"cannot open display " + std::string{name}, {}});
    XSetIOErrorExitHandler(display_.get(), onConnectionLost, this);
    int eventBase = 0;
    int errorBase = 0;
    if (!XScreenSaverQueryExtension(display_.get(), &eventBase, &errorBase))
      return std::unexpected(
          Error{"display " + std::string{name} + " has no MIT-SCREEN-SAVER extension", {}});
    info_.reset(XScreenSaverAllocInfo());
    if (!info_) return std::unexpected(Error{"out of memory for the screen saver info", {}});
    // A descriptor of the loop's own: closing it leaves Xlib's open.
    const int fd = ::fcntl(ConnectionNumber(display_.get()), F_DUPFD_CLOEXEC, 3);
    boost::system::error_code error;
    if (fd >= 0) connection_.assign(fd, error);
    if (fd < 0 || error)
      return std::unexpected(Error{"watching the connection to display " + std::string{name}, {}});
    return {};
  }

  // The server sends this client nothing it asked for (no events are
  // selected), so the connection turns readable when the server ends it,
  // seen at once and without a question that Xlib would fail on; or for the
  // few events every client gets (a keyboard mapping change), read and
  // dropped here.
  void watchConnection() {
    connection_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                           [weak = weak_from_this()](boost::system::error_code error) {
                             auto self = weak.lock();
                             if (!self || error || self->ended()) return;
                             self->onReadable();
                           });
  }

  void onReadable() {
    wokeUp();
    char byte = 0;
    const ssize_t n = ::recv(connection_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      serverGone_ = true;
      return end(Error{"the X server closed the connection", {}});
    }
    while (XPending(display_.get()) > 0) {
      XEvent event;
      XNextEvent(display_.get(), &event);
    }
    if (!dead_) watchConnection();
  }

  // Xlib calls this instead of ending the process; the display is dead from
  // here on and every further call on it returns at once.
  static void onConnectionLost(Display*, void* self) {
    static_cast<X11Source*>(self)->dead_ = true;
  }

  void check() {
    if (ended()) return;
    wokeUp();
    const bool answered =
        XScreenSaverQueryInfo(display_.get(), DefaultRootWindow(display_.get()), info_.get()) != 0;
    if (!answered || dead_) return end(Error{"the X server closed the connection", {}});
    const auto idle = std::chrono::milliseconds{info_->idle};
    // The moment of the last input, which only an input moves: the idle
    // time alone cannot tell, since it grows between two questions.
    const auto lastInput = std::chrono::steady_clock::now() - idle;
    if (away_ && lastInput > awaySince_ + watch().threshold / 2) {
      away_ = false;
      active();
    } else if (!away_ && idle >= watch().threshold) {
      away_ = true;
      awaySince_ = lastInput;
      this->idle(watch().now() - idle);
    }
    // Input that comes meanwhile only moves the moment further out; the next
    // answer tells by how much.
    waitFor(away_ ? std::chrono::milliseconds{kAwayCheckInterval} : watch().threshold - idle);
  }

  void waitFor(std::chrono::milliseconds delay) {
    timer_.expires_after(std::max(delay, std::chrono::milliseconds{1}));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
      auto self = weak.lock();
      if (!error && self) self->check();
    });
  }

  boost::asio::steady_timer timer_;
  boost::asio::posix::stream_descriptor connection_;
  std::unique_ptr<Display, CloseDisplay> display_;
  std::unique_ptr<XScreenSaverInfo, FreeInfo> info_;
  std::chrono::steady_clock::time_point awaySince_;
  bool away_ = false;
  bool dead_ = false;
  bool serverGone_ = false;
};

}  // namespace

std::shared_ptr<IdleSource> openX11IdleSource(boost::asio::io_context& io, const IdleWatch& watch,
                                              IdleEvents events) {
  return startOpening<X11Source>(io, watch, std::move(events));
}

}  // namespace ovela
