// A source of the user's input idleness: it tells when the user has made no
// input for the away threshold, and when the first input after that comes.
// One exists per desktop mechanism (GNOME's idle monitor, Wayland's
// ext-idle-notify, X11's screen saver extension); the presence monitor
// opens them in turn and keeps the first that the session offers.
//
// Opening is asynchronous: `opened` runs once, from the loop, with success
// (events follow) or with why this session does not offer the source. Then
// idle() and active() alternate, starting with idle(); lost() ends the
// events for good (the display or the bus went away). Every callback runs
// on the loop's thread, and none runs after the source is destroyed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/wall_time.h"

namespace ovela {

// The clock the moments of input are told by (tests set their own).
using WallClock = std::function<WallTime()>;

struct IdleWatch {
  std::chrono::milliseconds threshold;
  WallClock now = wallNow;
};

struct IdleEvents {
  std::function<void(Status)> opened;
  // `since`: the wall-clock time of the user's last input.
  std::function<void(WallTime since)> idle;
  std::function<void()> active;
  std::function<void(const Error&)> lost;
};

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // "gnome", "wayland" or "x11".
  virtual std::string_view name() const = 0;
  // How many times the source has woken the loop since it opened (a
  // reply, a signal, a timer, a read), for the budget of wake-ups.
  virtual std::uint64_t wakeUps() const = 0;
};

// What every source does with its events: it tells the outcome of opening
// once; a failure after that is the loss, told once; nothing is told after
// either end.
class IdleSourceBase : public IdleSource {
 public:
  std::string_view name() const override { return name_; }
  std::uint64_t wakeUps() const override { return wakeUps_; }

 protected:
  IdleSourceBase(std::string_view name, const IdleWatch& watch, IdleEvents events);
  const IdleWatch& watch() const { return watch_; }
  void wokeUp() { ++wakeUps_; }
  void opened();
  // Before opened(): the decline; after it: the loss.
  void end(const Error& why);
  bool ended() const { return ended_; }
  void idle(WallTime since);
  void active();

 private:
  std::string_view name_;
  IdleWatch watch_;
  IdleEvents events_;
  std::uint64_t wakeUps_ = 0;
  bool told_ = false;
  bool ended_ = false;
};

using IdleSourceOpener = std::function<std::shared_ptr<IdleSource>(boost::asio::io_context&,
                                                                   const IdleWatch&, IdleEvents)>;

// Makes a source and starts its open(), which tells `opened` from the loop.
template <class Source>
std::shared_ptr<IdleSource> startOpening(boost::asio::io_context& io, const IdleWatch& watch,
                                         IdleEvents events) {
  auto source = std::make_shared<Source>(io, watch, std::move(events));
  source->open();
  return source;
}

}  // namespace ovela
