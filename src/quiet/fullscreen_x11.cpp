#include "quiet/fullscreen_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's `Status` is a macro for int; the host's is its own type.
#undef Status

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "presence/x11_display.h"
#include "quiet/front_window.h"

namespace ovela {
namespace {

// The properties an EWMH window manager keeps, in XInternAtoms' order.
enum AtomIndex { kWmCheck, kActiveWindow, kWmState, kFullscreen, kAtomCount };
constexpr std::array<const char*, kAtomCount> kAtomNames{
    "_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"};

// A list property of 32-bit items (windows, atoms), or nothing when the
// window has none or is gone (BadWindow: the display's error handler lets
// the call fail instead of ending the process).
std::optional<std::vector<unsigned long>> readList(::Display* display, ::Window window,
                                                   Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // A window's state names a few atoms; more than this is not EWMH's.
  constexpr long kMaxItems = 64;
  if (XGetWindowProperty(display, window, property, 0, kMaxItems, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::vector<unsigned long>> items;
  // Format 32 items come as longs, whatever a long's size.
  if (data && format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    items.emplace(longs, longs + count);
  }
  if (data) XFree(data);
  return items;
}

std::optional<::Window> readWindow(::Display* display, ::Window window, Atom property) {
  auto items = readList(display, window, property);
  if (!items || items->empty()) return std::nullopt;
  return static_cast<::Window>(items->front());
}

// Window managers move the focus through other windows for a moment:
// openbox, after a full-screen window is activated or changes its state,
// names no window, or another, for a few milliseconds before it names the
// same one again. The end of the quiet is told only when it has lasted this
// long, so that such a moment releases no break held over a video; its
// start is told at once.
constexpr auto kEndGrace = std::chrono::milliseconds{100};

// The watch on the display's thread: follows the root's active window and
// that window's state, and tells each change of "a full-screen window is in
// front".
class FrontWatch : public X11ThreadWork {
 public:
  explicit FrontWatch(std::function<void(bool)> tell) : tell_{std::move(tell)} {}

  Status start(_XDisplay* display, Post post) override {
    post_ = std::move(post);
    root_ = DefaultRootWindow(display);
    if (!XInternAtoms(display, const_cast<char**>(kAtomNames.data()), kAtomCount, False,
                      atoms_.data()))
      return std::unexpected(Error{"the X server named no atoms", {}});
    // Selected before anything is read, so that no change falls between.
    XSelectInput(display, root_, PropertyChangeMask);
    wmRuns_ = windowManagerRuns(display);
    if (!wmRuns_)
      return std::unexpected(
          Error{"no EWMH window manager runs (no _NET_SUPPORTING_WM_CHECK on the root)", {}});
    followActive(display);
    told_ = front_.quiet();
    tell(told_);
    return {};
  }

  void event(_XDisplay* display, const _XEvent& event) override {
    if (event.type != PropertyNotify) return;
    const XPropertyEvent& change = event.xproperty;
    if (change.window == root_) {
      if (change.atom == atoms_[kWmCheck]) {
        wmRuns_ = windowManagerRuns(display);
        followActive(display);
      } else if (change.atom == atoms_[kActiveWindow]) {
        followActive(display);
      }
    } else if (change.atom == atoms_[kWmState] && change.window == front_.active()) {
      front_.state(change.window, fullscreen(display, change.window));
    }
    if (front_.quiet() == told_) return;
    told_ = front_.quiet();
    tell(told_);
  }

 private:
  void tell(bool quiet) {
    post_([tell = tell_, quiet] { tell(quiet); });
  }

  // EWMH's check: the root names a window that names itself (a window
  // manager that has gone leaves a name of a window that no longer is).
  bool windowManagerRuns(::Display* display) {
    const auto check = readWindow(display, root_, atoms_[kWmCheck]);
    return check && *check != 0 && readWindow(display, *check, atoms_[kWmCheck]) == check;
  }

  // Moves the watch to the window the root names active now. The new one's
  // changes are selected before its state is read.
  void followActive(::Display* display) {
    const ::Window active =
        wmRuns_ ? readWindow(display, root_, atoms_[kActiveWindow]).value_or(0) : 0;
    const auto move = front_.activate(active);
    if (!move) return;
    if (move->from != 0) XSelectInput(display, move->from, NoEventMask);
    if (move->to == 0) return;
    XSelectInput(display, move->to, PropertyChangeMask);
    front_.state(move->to, fullscreen(display, move->to));
  }

  bool fullscreen(::Display* display, ::Window window) {
    const auto states = readList(display, window, atoms_[kWmState]);
    return states && std::ranges::find(*states, atoms_[kFullscreen]) != states->end();
  }

  std::function<void(bool)> tell_;
  Post post_;
  ::Window root_ = 0;
  std::array<Atom, kAtomCount> atoms_{};
  bool wmRuns_ = false;
  ActiveWindow front_;
  bool told_ = false;
};

class X11FullscreenSource : public QuietSourceBase,
                            public std::enable_shared_from_this<X11FullscreenSource> {
 public:
  X11FullscreenSource(boost::asio::io_context& io, QuietEvents events)
      : QuietSourceBase{"x11", QuietReason::fullscreen, std::move(events)}, io_{io}, grace_{io} {}

  void open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return decline("$DISPLAY is not set");
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
      return decline("a Wayland session: XWayland's window manager names only X11 windows");
    const auto weak = weak_from_this();
    display_ = X11Display::open(io_, name, std::make_unique<FrontWatch>([weak](bool quiet) {
                                  if (auto self = weak.lock()) self->onFront(quiet);
                                }),
                                X11Events{
                                    .opened =
                                        [weak](const Status& status) {
                                          if (auto self = weak.lock()) self->onOpened(status);
                                        },
                                    .sampled = {},
                                    .saver = {},
                                    .lost =
                                        [weak](const Error& why) {
                                          if (auto self = weak.lock()) self->finish(why);
                                        },
                                });
  }

 private:
  void decline(std::string why) {
    boost::asio::post(io_, [weak = weak_from_this(), why = std::move(why)] {
      if (auto self = weak.lock()) self->end(Error{why, {}});
    });
  }

  // The state at the opening comes before the opening is told.
  void onFront(bool quiet) {
    front_ = quiet;
    if (!open_) return;
    grace_.cancel();
    if (quiet_ && !quiet) {
      grace_.expires_after(kEndGrace);
      grace_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        if (auto self = weak.lock(); self && !error) self->tell(false);
      });
      return;
    }
    tell(quiet);
  }

  void onOpened(const Status& status) {
    if (!status) return finish(status.error());
    open_ = true;
    opened();
    tell(front_);
  }

  void tell(bool quiet) {
    quiet_ = quiet;
    changed(quiet);
  }

  // The display's thread ends (or is given up) with the source.
  void finish(const Error& why) {
    grace_.cancel();
    display_.reset();
    end(why);
  }

  boost::asio::io_context& io_;
  boost::asio::steady_timer grace_;
  std::unique_ptr<X11Display> display_;
  bool open_ = false;
  bool front_ = false;  // as the display's thread last told
  bool quiet_ = false;  // as told
};

}  // namespace

std::shared_ptr<QuietSource> openX11FullscreenSource(boost::asio::io_context& io,
                                                     QuietEvents events) {
  auto source = std::make_shared<X11FullscreenSource>(io, std::move(events));
  source->open();
  return source;
}

}  // namespace ovela
