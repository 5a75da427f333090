#include "desktop/bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <utility>

#include "base/log_line.h"

namespace ovela {
namespace {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

// sd-bus's own escaping of a path in an address: bytes outside a safe set
// become %xx.
std::string escapeAddressValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool safe = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '/' ||
                      c == '.' || c == '\\';
    if (safe) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}

// sd_bus_open_system's own default.
constexpr char kSystemBusAddress[] = "unix:path=/run/dbus/system_bus_socket";

// For messages: "session bus", "system bus".
std::string busName(BusKind kind) {
  return kind == BusKind::session ? "session bus" : "system bus";
}

Result<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return std::string{address};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return "unix:path=" + escapeAddressValue(runtime) + "/bus";
  return std::unexpected(
      Error{"no session bus: neither $DBUS_SESSION_BUS_ADDRESS nor $XDG_RUNTIME_DIR is set", {}});
}

// As sd_bus_open_system finds it: the variable whenever it is set, and
// not from a process whose privileges were raised (secure_getenv).
std::string systemBusAddress() {
  const char* address = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address ? address : kSystemBusAddress;
}

Result<std::string> busAddress(BusKind kind) {
  if (kind == BusKind::session) return sessionBusAddress();
  return systemBusAddress();
}

}  // namespace

struct Bus::State : std::enable_shared_from_this<State> {
  State(boost::asio::io_context& io, BusKind busKind, std::unique_ptr<sd_bus, BusUnref> connection)
      : kind{busKind}, bus{std::move(connection)}, descriptor{io}, timer{io} {}

  // A reply awaited: sd-bus owns it (a floating slot) and frees it, through
  // its destroy callback, when the reply came or the connection is freed.
  struct Pending {
    State* state;
    OnReply onReply;
  };
  struct Match {
    State* state;
    OnSignal onSignal;
    SlotPtr slot;
  };

  // A callback may destroy the Bus while sd-bus is dispatching: the state
  // lives on until sd_bus_process returns, but nothing of it is called.
  static int onReplyMessage(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    if (!pending->state->ended) pending->onReply(reply);
    return 0;
  }
  static void freePending(void* userdata) {
    std::unique_ptr<Pending>{static_cast<Pending*>(userdata)};
  }
  static int onSignalMessage(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto* match = static_cast<Match*>(userdata);
    if (!match->state->ended) match->onSignal(signal);
    return 0;
  }

  std::string name() const { return busName(kind); }

  // Runs sd-bus until it has nothing left to do, then waits for what it
  // asks next. Each wait ends in pump(), so every message is dispatched.
  void pump() {
    if (ended) return;
    processing = true;
    int r = 0;
    do {
      r = sd_bus_process(bus.get(), nullptr);
    } while (r > 0 && !ended);
    processing = false;
    if (r < 0) return lose(r);
    arm();
  }

  // Starts the waits sd-bus asks for. sd_bus_process returned 0 only after
  // a read found nothing, so the descriptor's next readiness is an edge the
  // loop sees (Asio waits edge-triggered).
  void arm() {
    if (ended || processing) return;
    const int events = sd_bus_get_events(bus.get());
    if (events < 0) return lose(events);
    if ((events & POLLIN) && !reading)
      wait(boost::asio::posix::descriptor_base::wait_read, reading);
    if ((events & POLLOUT) && !writing)
      wait(boost::asio::posix::descriptor_base::wait_write, writing);

    uint64_t usec = UINT64_MAX;
    if (const int r = sd_bus_get_timeout(bus.get(), &usec); r < 0) return lose(r);
    if (usec == UINT64_MAX) {
      if (timerArmed) {
        timerArmed = false;
        ++timerGeneration;
        timer.cancel();
      }
      return;
    }
    // sd-bus's deadlines are CLOCK_MONOTONIC, steady_clock's clock.
    const auto at = std::chrono::steady_clock::time_point{std::chrono::microseconds{usec}};
    if (timerArmed && at == timerAt) return;
    timerArmed = true;
    timerAt = at;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), generation = ++timerGeneration](auto error) {
      auto self = weak.lock();
      if (error || !self || generation != self->timerGeneration) return;
      self->timerArmed = false;
      self->pump();
    });
  }

  void wait(boost::asio::posix::descriptor_base::wait_type type, bool& waiting) {
    waiting = true;
    descriptor.async_wait(type, [weak = weak_from_this(), &waiting](auto error) {
      auto self = weak.lock();
      if (!self) return;
      waiting = false;
      if (!error) self->pump();
    });
  }

  // Runs pump() soon, from the loop, unless one is running or already due.
  void schedule() {
    if (scheduled || processing) return;
    scheduled = true;
    boost::asio::post(descriptor.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->scheduled = false;
        self->pump();
      }
    });
  }

  // Nothing more is dispatched, and the loop no longer waits for it.
  void end() {
    ended = true;
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    timer.cancel();
  }

  void lose(int negativeErrno) {
    if (ended) return;
    logDiagnostic(name() + ": connection ended: " + errnoText(negativeErrno));
    end();
  }

  BusKind kind;
  std::unique_ptr<sd_bus, BusUnref> bus;
  boost::asio::posix::stream_descriptor descriptor;
  boost::asio::steady_timer timer;
  std::list<Match> matches;
  std::chrono::steady_clock::time_point timerAt;
  std::uint64_t timerGeneration = 0;
  bool timerArmed = false;
  bool reading = false;
  bool writing = false;
  bool processing = false;
  bool scheduled = false;
  bool ended = false;  // the connection was lost, or the Bus destroyed
};

Bus::Bus(std::shared_ptr<State> state) : state_{std::move(state)} {}

Bus::~Bus() { state_->end(); }

Result<std::unique_ptr<Bus>> Bus::connect(boost::asio::io_context& io, BusKind kind) {
  auto address = busAddress(kind);
  if (!address) return std::unexpected(address.error());
  const auto failed = [&](int r) {
    return std::unexpected(
        Error{"connecting to the " + busName(kind) + " at " + *address + ": " + errnoText(r), {}});
  };

  sd_bus* raw = nullptr;
  if (const int r = sd_bus_new(&raw); r < 0) return failed(r);
  std::unique_ptr<sd_bus, BusUnref> bus{raw};
  if (const int r = sd_bus_set_address(bus.get(), address->c_str()); r < 0) return failed(r);
  sd_bus_set_bus_client(bus.get(), 1);
  sd_bus_set_description(bus.get(), "ovela");
  if (const int r = sd_bus_start(bus.get()); r < 0) return failed(r);

  // The loop gets a descriptor of its own: closing it must not close the
  // connection's, which sd-bus keeps.
  const int fd = ::fcntl(sd_bus_get_fd(bus.get()), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return failed(-errno);
  auto state = std::make_shared<State>(io, kind, std::move(bus));
  boost::system::error_code error;
  state->descriptor.assign(fd, error);
  if (error) {
    ::close(fd);
    return std::unexpected(
        Error{"watching the " + state->name() + " connection: " + error.message(), {}});
  }
  state->schedule();
  return std::unique_ptr<Bus>{new Bus{std::move(state)}};
}

sd_bus* Bus::get() const { return state_->bus.get(); }

Status Bus::call(sd_bus_message* method, OnReply onReply) {
  auto pending = std::make_unique<State::Pending>(state_.get(), std::move(onReply));
  sd_bus_slot* raw = nullptr;
  const int r =
      sd_bus_call_async(state_->bus.get(), &raw, method, &State::onReplyMessage, pending.get(), 0);
  if (r < 0)
    return std::unexpected(Error{"calling over the " + state_->name() + ": " + errnoText(r), {}});
  SlotPtr slot{raw};
  sd_bus_slot_set_destroy_callback(slot.get(), &State::freePending);
  pending.release();  // the slot's destroy callback owns it now
  sd_bus_slot_set_floating(slot.get(), 1);
  state_->arm();
  return {};
}

Status Bus::send(sd_bus_message* method) {
  sd_bus_message_set_expect_reply(method, 0);
  if (const int r = sd_bus_send(state_->bus.get(), method, nullptr); r < 0)
    return std::unexpected(Error{"sending over the " + state_->name() + ": " + errnoText(r), {}});
  state_->arm();
  return {};
}

Result<BusMessage> Bus::callNow(sd_bus_message* method, std::chrono::milliseconds limit) {
  // SD_BUS_ERROR_NULL is a C compound literal; all members null is the same.
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  const auto usec =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  const int r = sd_bus_call(state_->bus.get(), method, usec, &error, &reply);
  // Whatever arrived meanwhile waits in sd-bus's queue, not on the descriptor.
  state_->schedule();
  if (r == -ETIMEDOUT) {
    sd_bus_error_free(&error);
    return std::unexpected(Error{"no answer within " + std::to_string(limit.count()) + " ms", {}});
  }
  if (r < 0) {
    std::string text = error.name ? std::string{error.name} + ": " : std::string{};
    text += error.message ? error.message : errnoText(r);
    sd_bus_error_free(&error);
    return std::unexpected(Error{std::move(text), {}});
  }
  return BusMessage{reply};
}

Status Bus::match(std::string_view rule, OnSignal onSignal) {
  auto& match = state_->matches.emplace_back(state_.get(), std::move(onSignal), nullptr);
  sd_bus_slot* raw = nullptr;
  const std::string text{rule};
  const int r = sd_bus_add_match_async(state_->bus.get(), &raw, text.c_str(),
                                       &State::onSignalMessage, nullptr, &match);
  if (r < 0) {
    state_->matches.pop_back();
    return std::unexpected(
        Error{"adding a match on the " + state_->name() + ": " + errnoText(r), {}});
  }
  match.slot.reset(raw);
  state_->arm();
  return {};
}

void Bus::finish(std::chrono::milliseconds limit) {
  State& state = *state_;
  if (state.ended) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t queued = 0;
    uint64_t due = UINT64_MAX;  // set while a reply is awaited
    if (sd_bus_get_n_queued_write(state.bus.get(), &queued) < 0 ||
        sd_bus_get_timeout(state.bus.get(), &due) < 0 || (queued == 0 && due == UINT64_MAX))
      return;
    const int r = sd_bus_process(state.bus.get(), nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (sd_bus_wait(state.bus.get(), static_cast<uint64_t>(left.count())) < 0) return;
  }
}

std::string Bus::uniqueName() const {
  const char* name = nullptr;
  if (sd_bus_get_unique_name(state_->bus.get(), &name) < 0 || !name) return {};
  return name;
}

std::string busErrorText(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  if (!error || !error->name) return {};
  std::string text = error->name;
  if (error->message) {
    text += ": ";
    text += error->message;
  }
  return text;
}

}  // namespace ovela
