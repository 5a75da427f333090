// A source of the screen saver's state: whether the desktop's screen saver
// is on, blanking the screen (or covering it with its pictures or its lock
// shield), so that nobody can read it. One exists per desktop mechanism
// (GNOME's and the freedesktop.org screen saver services on the session
// bus, X11's screen saver extension); the presence monitor opens them in
// turn and keeps the first that the session offers. Nothing is polled.
//
// Opening is asynchronous: `opened` runs once, from the loop, with success
// or with why this session does not offer the source. Then changed() tells
// the state, first the one at the opening, then each change; lost() ends the
// events for good. Every callback runs on the loop's thread, and none runs
// after the source is destroyed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace ovela {

struct ScreenSaverEvents {
  std::function<void(Status)> opened;
  std::function<void(bool on)> changed;
  std::function<void(const Error&)> lost;
};

class ScreenSaverSource {
 public:
  virtual ~ScreenSaverSource() = default;
  // "gnome", "freedesktop" or "x11".
  virtual std::string_view name() const = 0;
};

// What every source does with its events: it tells the outcome of opening
// once; a failure after that is the loss, told once; a state is told only
// when it differs from the last; nothing is told after either end.
class ScreenSaverSourceBase : public ScreenSaverSource {
 public:
  std::string_view name() const override { return name_; }

 protected:
  ScreenSaverSourceBase(std::string_view name, ScreenSaverEvents events);
  void opened();
  // Before opened(): the decline; after it: the loss.
  void end(const Error& why);
  bool ended() const { return ended_; }
  void changed(bool on);

 private:
  std::string_view name_;
  ScreenSaverEvents events_;
  bool told_ = false;
  bool ended_ = false;
  bool on_ = false;
};

using ScreenSaverOpener =
    std::function<std::shared_ptr<ScreenSaverSource>(boost::asio::io_context&, ScreenSaverEvents)>;

}  // namespace ovela
