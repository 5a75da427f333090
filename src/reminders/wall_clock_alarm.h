// One alarm at an absolute wall-clock time, on an Asio context: it fires when
// the system clock reads the time set or later, also after a suspend or a
// change of the clock (a timerfd on CLOCK_REALTIME, absolute, cancelled by
// any setting of the clock, which makes the alarm look at the clock again).
// It never fires early by the system clock. While no alarm is set nothing is
// armed, and the context is never woken for it.
// Every call is made on the context's one thread, where `fire` runs too.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/wall_time.h"

namespace ovela {

class WallClockAlarm {
 public:
  explicit WallClockAlarm(boost::asio::io_context& io);
  ~WallClockAlarm();
  WallClockAlarm(const WallClockAlarm&) = delete;
  WallClockAlarm& operator=(const WallClockAlarm&) = delete;

  // Sets the alarm to `at` in place of any set before; `fire` runs once, on
  // the context, never from within this call (a time already past fires at
  // once). Fails only when the system gives no timer.
  Status set(WallTime at, std::function<void()> fire);
  // Takes the alarm back; nothing fires.
  void cancel();
  bool isSet() const;
  // How many changes of the system clock the alarm has followed.
  std::size_t clockChanges() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovela
