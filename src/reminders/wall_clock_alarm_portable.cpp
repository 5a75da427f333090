// The alarm on systems without Linux's timerfd: an Asio system_timer, which
// waits for the time left when it is set, so that a change of the system
// clock moves the alarm only at its next setting (clockChanges() stays 0).
#include <boost/asio/system_timer.hpp>

#include "reminders/wall_clock_alarm.h"

namespace ovela {

struct WallClockAlarm::Impl {
  explicit Impl(boost::asio::io_context& io) : timer(io) {}
  boost::asio::system_timer timer;
  bool set = false;
  // Bumped by each setting and cancel, so that a wait that was overtaken
  // fires nothing.
  std::uint64_t generation = 0;
};

WallClockAlarm::WallClockAlarm(boost::asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

WallClockAlarm::~WallClockAlarm() { cancel(); }

Status WallClockAlarm::set(WallTime at, std::function<void()> fire) {
  impl_->timer.expires_at(at);
  impl_->set = true;
  const auto generation = ++impl_->generation;
  impl_->timer.async_wait([weak = std::weak_ptr<Impl>{impl_}, generation,
                           fire = std::move(fire)](const boost::system::error_code& ec) {
    auto impl = weak.lock();
    if (ec || !impl || impl->generation != generation) return;
    impl->set = false;
    fire();
  });
  return {};
}

void WallClockAlarm::cancel() {
  ++impl_->generation;
  impl_->set = false;
  impl_->timer.cancel();
}

bool WallClockAlarm::isSet() const { return impl_->set; }

std::size_t WallClockAlarm::clockChanges() const { return 0; }

}  // namespace ovela
