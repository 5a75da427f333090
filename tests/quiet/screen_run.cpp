/*
 * Runs one quiet source on the calling thread. The callbacks handed to the opener only record what
 * they are told, and they run while a waiting method turns the loop. Each wait goes through
 * `runUntil`, which checks its condition against those records between short turns, so nothing is
 * recorded while the test is not waiting.
 */
#include "screen_run.h"

namespace ovela::test {

ScreenRun::ScreenRun(const QuietOpener& opener) : work_{io_.get_executor()} {
  source_ = opener(io_, QuietEvents{
                            .opened =
                                [this](const Status& status) {
                                  openedTold_ = true;
                                  if (!status) declined_ = status.error().message;
                                },
                            .changed = [this](bool quiet) { changes_.push_back(quiet); },
                            .lost = [this](const Error& why) { lost_ = why.message; },
                        });
}

ScreenRun::~ScreenRun() {
  source_.reset();
  // Whatever the source left queued runs, and finds it gone.
  io_.restart();
  io_.poll();
}

bool ScreenRun::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io_.restart();
    io_.run_for(std::chrono::milliseconds{10});
  }
  return true;
}

bool ScreenRun::runUntilOpened(std::chrono::milliseconds limit) {
  return runUntil([this] { return openedTold_; }, limit);
}

bool ScreenRun::runUntilQuiet(bool want, std::chrono::milliseconds limit) {
  // `quiet()` is false until a first state is told, so waiting for false returns at once on a
  // source that has said nothing.
  return runUntil([this, want] { return quiet() == want; }, limit);
}

void ScreenRun::runFor(std::chrono::milliseconds time) {
  io_.restart();
  io_.run_for(time);
}

}  // namespace ovela::test
