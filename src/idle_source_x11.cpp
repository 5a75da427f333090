#include "idle_source_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
// Xlib's `Status` is a macro for int; the host's is its own type.
#undef Status

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <mutex>
#include <string>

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

struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct FreeInfo {
  void operator()(XScreenSaverInfo* info) const { XFree(info); }
};

class X11Source : public IdleSourceBase, public std::enable_shared_from_this<X11Source> {
 public:
  X11Source(boost::asio::io_context& io, const IdleWatch& watch, IdleEvents events)
      : IdleSourceBase{"x11", watch, std::move(events)}, timer_{io} {}

  // Connects now; tells the outcome from the loop.
  void open() {
    Status status = connect();
    boost::asio::post(timer_.get_executor(), [weak = weak_from_this(), status = std::move(status)] {
      auto self = weak.lock();
      if (!self) return;
      if (!status) return self->end(status.error());
      self->opened();
      self->check();
    });
  }

 private:
  Status connect() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::unexpected(Error{"$DISPLAY is not set", {}});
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
    return {};
  }

  // Xlib calls this instead of ending the process; the display is dead from
  // here on and every further call on it returns at once.
  static void onConnectionLost(Display*, void* self) {
    static_cast<X11Source*>(self)->dead_ = true;
  }

  void check() {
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
      this->idle(watch().now() - idle.count());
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
  std::unique_ptr<Display, CloseDisplay> display_;
  std::unique_ptr<XScreenSaverInfo, FreeInfo> info_;
  std::chrono::steady_clock::time_point awaySince_;
  bool away_ = false;
  bool dead_ = false;
};

}  // namespace

std::shared_ptr<IdleSource> openX11IdleSource(boost::asio::io_context& io, const IdleWatch& watch,
                                              IdleEvents events) {
  return startOpening<X11Source>(io, watch, std::move(events));
}

}  // namespace ovela
