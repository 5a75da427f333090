// One quiet source on a loop of the test's own, with what it told
// recorded, and a stand-in service (tests/support/quiet_service.cpp) that
// the test drives line by line.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_bench.h"
#include "desktop_parts.h"
#include "quiet/quiet_source.h"

namespace ovela::test {

inline constexpr auto kQuietLimit = std::chrono::seconds{5};

class QuietRun {
 public:
  explicit QuietRun(const QuietOpener& opener) {
    source_ = opener(io_, QuietEvents{
                              .opened = [this](Status status) { opened = std::move(status); },
                              .changed = [this](bool quiet) { changes.push_back(quiet); },
                              .lost = [this](const Error& why) { lost = why.message; },
                          });
  }
  bool runUntilOpened() {
    return runLoopUntil(
        io_, [&] { return opened.has_value(); }, kQuietLimit);
  }
  bool runUntilChanges(std::size_t count) {
    return runLoopUntil(
        io_, [&] { return changes.size() >= count; }, kQuietLimit);
  }
  // The error the opening declined with, "" when it opened.
  std::string declined() const { return opened && !*opened ? opened->error().message : ""; }

  std::optional<Status> opened;
  std::vector<bool> changes;
  std::optional<std::string> lost;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  std::shared_ptr<QuietSource> source_;
};

// The stand-in service of `kind` ("kde", "gnome-session", "portal",
// "portal-v1", "dunst"), started in the state `state`, ready once it owns
// its name; notices sent to it go to `notices` when given.
class StandIn {
 public:
  StandIn(const Scratch& scratch, const std::string& kind, const std::string& state,
          const std::string& notices = {})
      : program_{{OVELA_QUIET_SERVICE, kind, state, notices},
                 scratch.dir() / ("stand-in-" + kind + ".log"),
                 Program::output | Program::input} {
    ready_ = program_.readLine(kQuietLimit) == "ready";
  }
  bool ready() const { return ready_; }
  // Sends one command and waits for it to be done.
  bool ask(const std::string& command) {
    return program_.write(command + "\n") && program_.readLine(kQuietLimit) == "done";
  }
  // The service leaves the bus.
  void quit() {
    program_.write("quit\n");
    program_.wait(kQuietLimit);
  }

 private:
  Program program_;
  bool ready_ = false;
};

// A parameterized test's name from its case's `kind`, without dashes.
inline constexpr auto nameOfKind = [](const auto& info) {
  std::string name = info.param.kind;
  std::erase(name, '-');
  return name;
};

}  // namespace ovela::test
