#include "app/shutdown.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

namespace ovela {

namespace asio = boost::asio;

void ShutdownRequest::raise() {
  {
    std::lock_guard lock{mutex_};
    raised_ = true;
  }
  changed_.notify_all();
}

bool ShutdownRequest::raised() const {
  std::lock_guard lock{mutex_};
  return raised_;
}

void ShutdownRequest::wait() const {
  std::unique_lock lock{mutex_};
  changed_.wait(lock, [this] { return raised_; });
}

// The signals are caught on a thread of their own, so that a signal is
// noticed whatever the server's threads are doing.
struct SignalWatch::State {
  asio::io_context io;
  asio::signal_set signals{io, SIGINT, SIGTERM};
  std::once_flag stopped;
  std::thread thread;

  void arm(ShutdownRequest& request) {
    signals.async_wait([this, &request](const boost::system::error_code& ec, int) {
      if (ec) return;
      request.raise();
      arm(request);
    });
  }
};

SignalWatch::SignalWatch(ShutdownRequest& request) : state_(std::make_unique<State>()) {
  state_->arm(request);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

SignalWatch::~SignalWatch() {
  stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void SignalWatch::stop() {
  std::call_once(state_->stopped, [state = state_.get()] {
    // Removing the signals from the set restores their default handling.
    asio::post(state->io, [state] {
      boost::system::error_code ignored;
      state->signals.clear(ignored);
      state->signals.cancel(ignored);
    });
  });
}

}  // namespace ovela
