// A presence monitor on a loop of the test's own, run by the test's thread
// while it waits for what the monitor tells, which is recorded in order.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop_parts.h"
#include "presence/presence_monitor.h"

namespace ovela::test {

// A wall-clock time as the milliseconds since the Unix epoch, and back.
inline std::int64_t msOf(WallTime time) { return time.time_since_epoch().count(); }
inline WallTime wallTimeOf(std::int64_t ms) { return WallTime{std::chrono::milliseconds{ms}}; }
// The system's wall clock in milliseconds since the Unix epoch.
inline std::int64_t wallNowMs() { return msOf(wallNow()); }

struct Told {
  std::string what;           // "away", "back", "hidden" or "shown"
  std::int64_t ms = 0;        // away: since (wall clock); back: the length
  AbsenceReason began{};      // away only
  AbsenceReason reason{};     // away only: the strongest now
  AbsenceReasons reasons;     // away: so far; back: all
  bool rested = false;        // back and shown: counted as a break
  std::int64_t toldAtMs = 0;  // the wall clock when it was told
};

class PresenceRun {
 public:
  explicit PresenceRun(PresenceOptions options);
  ~PresenceRun();

  PresenceMonitor& monitor() { return *monitor_; }
  boost::asio::io_context& io() { return io_; }
  const std::vector<Told>& told() const { return told_; }
  bool ready() const { return ready_; }
  std::size_t count(const std::string& what) const;
  // The n-th (from 0) event of that kind told, or an empty one.
  Told nth(const std::string& what, std::size_t n = 0) const;

  // Runs the loop until `done` holds (true) or `limit` passes (false).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  bool runUntilTold(const std::string& what, std::size_t n, std::chrono::milliseconds limit);
  bool runUntilReady(std::chrono::milliseconds limit = std::chrono::seconds{5});
  // Sends `command` to a helper program and runs the loop until the helper
  // answers with a line, which is returned (empty after `limit`).
  std::string ask(Program& helper, const std::string& command,
                  std::chrono::milliseconds limit = std::chrono::seconds{3});
  void runFor(std::chrono::milliseconds time);

 private:
  boost::asio::io_context io_;
  // The loop waits for its sources even while none has work queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<Told> told_;
  bool ready_ = false;
  WallClock now_;
  std::unique_ptr<PresenceMonitor> monitor_;
};

// Options with only the given idle sources, no screen saver source and no
// lock or sleep watch.
PresenceOptions onlyIdle(std::vector<IdleSourceOpener> sources,
                         std::chrono::milliseconds threshold);

// What the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text() const;

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace ovela::test
