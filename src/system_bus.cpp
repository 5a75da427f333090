/*
 * Joins sd-bus to an Asio loop: connect() opens the bus, attaches it to a private sd-event loop
 * and hands that loop's descriptor to Asio. From then on run() dispatches what is ready and waits
 * for more, and wake() posts one more such pass. Both hold the state only weakly, so a pending
 * wait does not outlive the SystemBus as an owner.
 */
#include "system_bus.h"

#include <systemd/sd-event.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <string>

namespace ovela {

struct SystemBus::State : std::enable_shared_from_this<State> {
  explicit State(boost::asio::io_context& io) : events{io} {}
  ~State() {
    // The descriptor is sd-event's own epoll set.
    if (events.is_open()) events.release();
    if (bus) {
      sd_bus_detach_event(bus);
      sd_bus_flush_close_unref(bus);
    }
    if (loop) sd_event_unref(loop);
  }

  // Dispatches all that is ready (sd_event_run with no wait, until it finds
  // nothing), then waits for the epoll set to have something again.
  void run() {
    while (sd_event_run(loop, 0) > 0) {
    }
    // A wake() can get here while an earlier wait is still pending; that one serves, and a second
    // would start another chain of handlers.
    if (waiting) return;
    waiting = true;
    events.async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [weak = weak_from_this()](boost::system::error_code error) {
                        // The strong reference keeps the state alive through run(), even if a
                        // callback dispatched there destroys the SystemBus.
                        auto self = weak.lock();
                        if (!self) return;
                        self->waiting = false;
                        if (!error) self->run();
                      });
  }

  sd_event* loop = nullptr;
  sd_bus* bus = nullptr;
  boost::asio::posix::stream_descriptor events;
  bool waiting = false;
};

Result<std::unique_ptr<SystemBus>> SystemBus::connect(boost::asio::io_context& io) {
  auto state = std::make_shared<State>(io);
  const auto failed = [](std::string_view step, int r) {
    return std::unexpected(
        Error{"no system bus: " + std::string{step} + ": " + std::strerror(-r), {}});
  };
  // These calls return a negative errno; on failure the destructor of `state` frees what was made
  // so far.
  if (const int r = sd_event_new(&state->loop); r < 0) return failed("making its event loop", r);
  if (const int r = sd_bus_open_system(&state->bus); r < 0) return failed("connecting", r);
  if (const int r = sd_bus_attach_event(state->bus, state->loop, SD_EVENT_PRIORITY_NORMAL); r < 0)
    return failed("attaching it to its event loop", r);
  boost::system::error_code error;
  state->events.assign(sd_event_get_fd(state->loop), error);
  if (error)
    return std::unexpected(Error{"no system bus: watching its events: " + error.message(), {}});
  state->run();
  return std::unique_ptr<SystemBus>{new SystemBus{std::move(state)}};
}

SystemBus::SystemBus(std::shared_ptr<State> state) : state_{std::move(state)} {}
SystemBus::~SystemBus() = default;

sd_bus* SystemBus::get() const { return state_->bus; }

void SystemBus::wake() {
  boost::asio::post(state_->events.get_executor(), [weak = state_->weak_from_this()] {
    if (auto self = weak.lock()) self->run();
  });
}

}  // namespace ovela
