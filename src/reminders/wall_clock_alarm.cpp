#include "reminders/wall_clock_alarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace ovela {

namespace asio = boost::asio;
using boost::system::error_code;

struct WallClockAlarm::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : timer(io) {}

  Status open() {
    if (timer.is_open()) return {};
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::fromErrno("timerfd_create", "", errno));
    error_code ec;
    timer.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(Error{"timerfd: " + ec.message(), nullptr});
    }
    return {};
  }

  // Arms the timer at `at`, or disarms it when `at` is empty.
  Status program(std::optional<WallTime> when) {
    itimerspec setting{};
    int flags = 0;
    if (when) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch());
      // All zeros would disarm: a time before the epoch is the epoch's first nanosecond.
      const auto count = std::max<std::int64_t>(ns.count(), 1);
      setting.it_value.tv_sec = static_cast<time_t>(count / 1'000'000'000);
      setting.it_value.tv_nsec = static_cast<long>(count % 1'000'000'000);
      flags = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
    }
    if (::timerfd_settime(timer.native_handle(), flags, &setting, nullptr) != 0) {
      return std::unexpected(Error::fromErrno("timerfd_settime", "", errno));
    }
    return {};
  }

  // One read at a time, kept pending across settings: it ends when the timer
  // expires or the clock is set. A disarmed timer never ends it, so an
  // unset alarm costs no wake-up.
  void read() {
    if (reading) return;
    reading = true;
    timer.async_read_some(asio::buffer(expirations),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            self->reading = false;
                            self->onRead(ec);
                          });
  }

  void onRead(error_code ec) {
    if (!timer.is_open() || !armed) return;
    // The clock was set: the kernel drops the timer's count and leaves the
    // decision to us (ECANCELED reads as operation_aborted).
    if (ec == asio::error::operation_aborted)
      ++clockChanges;
    else if (ec)
      return;
    if (std::chrono::system_clock::now() >= at) return fire();
    // Early by the clock after a change, or an expiry of an earlier setting.
    if (program(at)) read();
  }

  void fire() {
    armed = false;
    // Expired already, unless the clock passed the time before the timer saw it.
    (void)program(std::nullopt);
    auto call = std::move(onFire);
    onFire = nullptr;
    if (call) call();
  }

  asio::posix::stream_descriptor timer;
  std::array<std::uint64_t, 1> expirations{};
  bool reading = false;
  bool armed = false;
  WallTime at{};
  std::function<void()> onFire;
  std::size_t clockChanges = 0;
};

WallClockAlarm::WallClockAlarm(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

WallClockAlarm::~WallClockAlarm() {
  impl_->armed = false;
  impl_->onFire = nullptr;
  error_code ignored;
  impl_->timer.close(ignored);
}

Status WallClockAlarm::set(WallTime at, std::function<void()> fire) {
  if (auto opened = impl_->open(); !opened) return opened;
  if (auto programmed = impl_->program(at); !programmed) {
    cancel();
    return programmed;
  }
  impl_->at = at;
  impl_->onFire = std::move(fire);
  impl_->armed = true;
  impl_->read();
  return {};
}

void WallClockAlarm::cancel() {
  impl_->armed = false;
  impl_->onFire = nullptr;
  if (impl_->timer.is_open()) (void)impl_->program(std::nullopt);
}

bool WallClockAlarm::isSet() const { return impl_->armed; }

std::size_t WallClockAlarm::clockChanges() const { return impl_->clockChanges; }

}  // namespace ovela
