// A source of "do not disturb": something the desktop says that means a
// break must not pop up now. One exists per desktop mechanism (the desktop's
// own do-not-disturb, a window in full screen in front, an idle inhibitor
// that a call, a presentation or a video holds); the quiet monitor opens
// every one the session offers and holds the breaks while any says "quiet".
// Nothing is polled: each source follows signals, property changes or X or
// Wayland events, taken from the service's real owner only.
//
// Opening is asynchronous: `opened` runs once, from the loop, with success
// or with why this session does not offer the source. Then changed() tells
// the state, first the one at the opening, then each change; lost() ends the
// events for good (the service, the display or the bus went away). Every
// callback runs on the loop's thread, and none runs after the source is
// destroyed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovela {

// Why breaks wait, from the strongest: the desktop's do-not-disturb, a
// full-screen window in front, a call or presentation (an idle inhibitor).
enum class QuietReason { dnd, fullscreen, call };
// "dnd", "fullscreen" or "call".
std::string_view quietReasonName(QuietReason reason);

struct QuietEvents {
  std::function<void(Status)> opened;
  std::function<void(bool quiet)> changed;
  std::function<void(const Error&)> lost;
};

class QuietSource {
 public:
  virtual ~QuietSource() = default;
  // For the log line: "gnome", "kde", "dunst", "x11", "wayland", "logind",
  // "gnome-session", "freedesktop".
  virtual std::string_view name() const = 0;
  virtual QuietReason reason() const = 0;
};

// What every source does with its events: it tells the outcome of opening
// once; a failure after that is the loss, told once; a state is told only
// when it differs from the last (the first state after opening is told only
// when it is quiet); nothing is told after either end.
class QuietSourceBase : public QuietSource {
 public:
  std::string_view name() const override { return name_; }
  QuietReason reason() const override { return reason_; }

 protected:
  QuietSourceBase(std::string_view name, QuietReason reason, QuietEvents events);
  void opened();
  // Before opened(): the decline; after it: the loss.
  void end(const Error& why);
  bool ended() const { return ended_; }
  // Opened, and not ended since.
  bool isOpen() const { return told_ && !ended_; }
  void changed(bool quiet);

 private:
  std::string_view name_;
  QuietReason reason_;
  QuietEvents events_;
  bool told_ = false;
  bool ended_ = false;
  bool quiet_ = false;
};

using QuietOpener =
    std::function<std::shared_ptr<QuietSource>(boost::asio::io_context&, QuietEvents)>;

// The sources that watch the screen (a full-screen window in front, on X11
// and on Wayland compositors that tell their windows' states), in the order
// they are opened; empty where the system has none (screen_quiet_sources*.cpp).
std::vector<QuietOpener> screenQuietSources();

}  // namespace ovela
