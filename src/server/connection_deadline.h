// A connection's one timer. It is armed only while a request head is
// incomplete, a body is read or a closing connection lingers: a request
// that arrives whole, as requests almost always do, arms nothing, and an
// idle server has no timer set.
//
// Asio's reactor leaves its timer file set to the earliest deadline it was
// given even once that timer is cancelled, so every cancelled deadline would
// still wake the context's thread when it passes (after a burst of
// connections, 10 s later). ContextDeadlines counts the deadlines armed on
// one context; when the last of them goes, a timer far in the future takes
// the timer file's setting over and is cancelled at once.
#pragma once

#include <cstdint>
#include <memory>

#include "server/server_socket.h"

namespace ovela::server {

class ContextDeadlines {
 public:
  explicit ContextDeadlines(asio::io_context& io);

  void armed();
  void released();

 private:
  Timer park_;
  int armed_ = 0;
};

class ConnectionDeadline {
 public:
  ConnectionDeadline(Executor executor, std::shared_ptr<ContextDeadlines> context);

  bool armed() const { return armed_; }

  // Sets the deadline to `at`, in place of any earlier one. `expired` runs
  // on the connection's context when `at` passes, unless the deadline has
  // been disarmed or set again by then; it must hold what keeps this
  // deadline alive (the connection's session).
  template <class Expired>
  void arm(Clock::time_point at, Expired expired);
  void disarm();

 private:
  void start(Clock::time_point at);
  void expire();

  Timer timer_;
  std::shared_ptr<ContextDeadlines> context_;
  // Tells a wait that completed before it was disarmed, whose handler cancel
  // can no longer stop, from the wait now set.
  std::uint64_t generation_ = 0;
  bool armed_ = false;
};

template <class Expired>
void ConnectionDeadline::arm(Clock::time_point at, Expired expired) {
  start(at);
  timer_.async_wait(
      [this, generation = generation_, expired = std::move(expired)](error_code ec) mutable {
        if (ec || generation != generation_) return;
        expire();
        expired();
      });
}

}  // namespace ovela::server
