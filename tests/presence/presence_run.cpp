/*
 * Runs a presence monitor on an event loop of its own and records what it tells, in order and with
 * the time of telling. The monitor's callbacks append to one list, which the counting and lookup
 * methods read, and a flag notes when it is ready. Every wait goes through `runUntil`, which turns
 * the loop on the test's own thread, so posted events and timers are handled only while a test
 * waits there.
 */
#include "presence_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace ovela::test {

// `now_` is copied before the body moves `options` away, so the recorder and the monitor read the
// same clock.
PresenceRun::PresenceRun(PresenceOptions options) : work_{io_.get_executor()}, now_{options.now} {
  monitor_ = PresenceMonitor::start(
      io_, std::move(options),
      PresenceEvents{
          .away =
              [this](const Absence& absence) {
                told_.push_back({"away", msOf(absence.since), absence.began, absence.reason,
                                 absence.reasons, false, msOf(now_())});
              },
          .back =
              [this](const Return& back) {
                // The second field is a length here; for "away" it is the moment the absence
                // began.
                told_.push_back({"back",
                                 back.awayFor.count(),
                                 {},
                                 {},
                                 back.reasons,
                                 back.rested,
                                 msOf(now_())});
              },
          .hidden =
              [this] {
                told_.push_back({"hidden", 0, {}, {}, {}, false, msOf(now_())});
              },
          .shown =
              [this](bool rested) {
                told_.push_back({"shown", 0, {}, {}, {}, rested, msOf(now_())});
              },
          .ready = [this](const PresenceSources&) { ready_ = true; },
      });
}

// The monitor goes first; the poll then runs handlers that are already due, while the list they
// may write to still exists.
PresenceRun::~PresenceRun() {
  monitor_.reset();
  io_.poll();
}

std::size_t PresenceRun::count(const std::string& what) const {
  std::size_t n = 0;
  for (const auto& t : told_) n += t.what == what;
  return n;
}

Told PresenceRun::nth(const std::string& what, std::size_t n) const {
  for (const auto& t : told_) {
    // `n` drops only on a match, so `nth("back", 1)` passes over the first "back" and returns the
    // second. With too few matches the result is an empty Told.
    if (t.what == what && n-- == 0) return t;
  }
  return {};
}

bool PresenceRun::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked before the loop turns, so a condition that already holds succeeds whatever the limit.
  while (!done()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // A stopped context would return from `run_one_for` at once without running anything.
    io_.restart();
    // Waits at most 50 ms at a time, since a condition may come true without any handler running,
    // as in `ask`.
    io_.run_one_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds{50}));
  }
  return true;
}

bool PresenceRun::runUntilTold(const std::string& what, std::size_t n,
                               std::chrono::milliseconds limit) {
  return runUntil([&] { return count(what) >= n; }, limit);
}

bool PresenceRun::runUntilReady(std::chrono::milliseconds limit) {
  return runUntil([this] { return ready_; }, limit);
}

std::string PresenceRun::ask(Program& helper, const std::string& command,
                             std::chrono::milliseconds limit) {
  if (!helper.write(command + "\n")) return {};
  std::string answer;
  runUntil(
      [&] {
        // A short read, so that the monitor's loop keeps turning while the helper works. An empty
        // answer means that the write failed or the limit passed.
        answer = helper.readLine(std::chrono::milliseconds{1});
        return !answer.empty();
      },
      limit);
  return answer;
}

void PresenceRun::runFor(std::chrono::milliseconds time) {
  runUntil([] { return false; }, time);
}

PresenceOptions onlyIdle(std::vector<IdleSourceOpener> sources,
                         std::chrono::milliseconds threshold) {
  PresenceOptions options;
  options.awayThreshold = threshold;
  options.idleSources = std::move(sources);
  options.screenSavers = {};
  options.lockSleep = {};
  return options;
}

StderrCapture::StderrCapture() {
  // Named after the process alone, so only one capture can be active in a process at a time.
  path_ = (std::filesystem::temp_directory_path() /
           ("ovela-presence-stderr-" + std::to_string(::getpid())))
              .string();
  const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved_ = ::dup(2);
  ::dup2(file, 2);
  ::close(file);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, 2);
  ::close(saved_);
  std::filesystem::remove(path_);
}

std::string StderrCapture::text() const { return readText(path_); }

}  // namespace ovela::test
