// One quiet source (a screen source) on a loop of the test's own, run by the test's thread
// while it waits for what the source tells, which is recorded in order.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quiet/quiet_source.h"

namespace ovela::test {

class ScreenRun {
 public:
  explicit ScreenRun(const QuietOpener& opener);
  ~ScreenRun();

  QuietSource& source() { return *source_; }
  // The opening's outcome, once told: empty when it opened, else why not.
  const std::optional<std::string>& declined() const { return declined_; }
  bool opened() const { return openedTold_ && !declined_; }
  // Each state told, in order.
  const std::vector<bool>& changes() const { return changes_; }
  bool quiet() const { return !changes_.empty() && changes_.back(); }
  // Why the source was lost, once told.
  const std::optional<std::string>& lost() const { return lost_; }

  // Runs the loop until `done` holds (true) or `limit` passes (false).
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds{5});
  bool runUntilOpened(std::chrono::milliseconds limit = std::chrono::seconds{5});
  // Runs until the state told is `quiet`.
  bool runUntilQuiet(bool quiet, std::chrono::milliseconds limit = std::chrono::seconds{5});
  void runFor(std::chrono::milliseconds time);
  // Ends the source (as its monitor would) while the loop keeps running.
  void close() { source_.reset(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  bool openedTold_ = false;
  std::optional<std::string> declined_;
  std::vector<bool> changes_;
  std::optional<std::string> lost_;
  std::shared_ptr<QuietSource> source_;
};

}  // namespace ovela::test
