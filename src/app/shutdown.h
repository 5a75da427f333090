// The host's shutdown request and the watch on the interrupt and
// termination signals.
//
// ShutdownRequest is a one-shot condition: raised at most once, by the
// first caught signal or by the shutdown trigger, and waited for by the
// shutdown watcher. SignalWatch catches SIGINT and SIGTERM from its start
// until stop(); each caught signal raises the request (again, harmlessly).
// After stop() the signals have their default effect once more.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace ovela {

class ShutdownRequest {
 public:
  void raise();
  bool raised() const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool raised_ = false;
};

class SignalWatch {
 public:
  explicit SignalWatch(ShutdownRequest& request);
  ~SignalWatch();
  // Ends the catching; safe from any thread, any number of times.
  void stop();

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovela
