/*
 * Keeps each deadline's armed_ flag in step with its context's count: start adds one, and disarm
 * or expire gives it back.
 */
#include "server/connection_deadline.h"

namespace ovela::server {

ContextDeadlines::ContextDeadlines(asio::io_context& io) : park_(io.get_executor()) {}

void ContextDeadlines::armed() { ++armed_; }

void ContextDeadlines::released() {
  if (--armed_ > 0) return;
  park_.expires_after(std::chrono::hours{1});
  // Setting an expiry queues nothing by itself; the pending wait does.
  park_.async_wait([](error_code) {});
  park_.cancel();
}

ConnectionDeadline::ConnectionDeadline(Executor executor, std::shared_ptr<ContextDeadlines> context)
    : timer_(executor), context_(std::move(context)) {}

void ConnectionDeadline::start(Clock::time_point at) {
  // Returns the count of a deadline still armed, so setting it again counts once.
  disarm();
  armed_ = true;
  ++generation_;
  context_->armed();
  timer_.expires_at(at);
}

void ConnectionDeadline::disarm() {
  if (!armed_) return;
  armed_ = false;
  ++generation_;
  timer_.cancel();
  context_->released();
}

void ConnectionDeadline::expire() {
  armed_ = false;
  context_->released();
}

}  // namespace ovela::server
