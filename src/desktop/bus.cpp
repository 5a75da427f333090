#include "desktop/bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <utility>

#include "base/log_line.h"
#include "libraries/libsystemd.h"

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

// The socket of a plain "unix:path=<path>" address; "" for any other form
// (escapes, options, several addresses), which only sd-bus reads.
std::string plainSocketPath(std::string_view address) {
  constexpr std::string_view kPrefix = "unix:path=";
  if (!address.starts_with(kPrefix)) return {};
  const std::string_view path = address.substr(kPrefix.size());
  if (path.empty() || path.find_first_of(",;%") != std::string_view::npos) return {};
  return std::string{path};
}

}  // namespace

struct Bus::State : std::enable_shared_from_this<State> {
  State(boost::asio::io_context& io, BusKind busKind, std::unique_ptr<sd_bus, BusUnref> connection,
        OnLost lost)
      : kind{busKind},
        bus{std::move(connection)},
        descriptor{io},
        timer{io},
        onLost{std::move(lost)} {}

  // A reply awaited: sd-bus owns it (a floating slot) and frees it, through
  // its destroy callback, when the reply came or the connection is freed.
  struct Pending {
    State* state;
    OnReply onReply;
  };
  // Whose signals a match takes.
  enum class From { anyone, busDriver, uniqueName, service };
  struct Match {
    State* state;
    OnSignal onSignal;
    From from;
    std::string sender;
    SlotPtr slot;
  };
  // A well-known name's owner as the bus last said; "" while none, or
  // while the bus has not said yet.
  struct Owner {
    State* state;
    std::string name;
    std::string unique;
    bool known = false;
    std::list<OnOwner> watchers;
    SlotPtr changed;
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
    if (!match->state->ended && match->state->fromSender(*match, signal)) match->onSignal(signal);
    return 0;
  }

  // sd-bus checks no sender but a unique name itself, and a signal sent to
  // this connection alone reaches it whatever the bus's match said: the
  // sender is checked here. The bus puts the true sender on every message,
  // its own name on its own.
  bool fromSender(const Match& match, sd_bus_message* signal) const {
    const char* sender = sd_bus_message_get_sender(signal);
    switch (match.from) {
      case From::anyone:
        return true;
      case From::busDriver:
      case From::uniqueName:
        return sender && match.sender == sender;
      case From::service: {
        const auto owner = owners.find(match.sender);
        return sender && owner != owners.end() && !owner->second.unique.empty() &&
               owner->second.unique == sender;
      }
    }
    return false;
  }

  // NameOwnerChanged(name, old owner, new owner), from the bus alone.
  static int onOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto* owner = static_cast<Owner*>(userdata);
    const char* sender = sd_bus_message_get_sender(signal);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (owner->state->ended || !sender || std::strcmp(sender, kBusDriver) != 0 ||
        sd_bus_message_read(signal, "sss", &name, &before, &after) < 0 || owner->name != name)
      return 0;
    owner->state->ownerIs(*owner, after ? after : "");
    return 0;
  }

  void ownerIs(Owner& owner, std::string unique) {
    const bool changed = !owner.known || owner.unique != unique;
    owner.known = true;
    owner.unique = std::move(unique);
    if (!changed) return;
    // A watcher may destroy the Bus; copies, since it may also add one.
    const std::string now = owner.unique;
    for (auto& watcher : owner.watchers) {
      if (ended) return;
      if (watcher) watcher(now);
    }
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
    // Told from the loop, so that the owner may destroy the Bus.
    if (onLost)
      boost::asio::post(descriptor.get_executor(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->destroyed && self->onLost) std::exchange(self->onLost, {})();
      });
  }

  BusKind kind;
  std::unique_ptr<sd_bus, BusUnref> bus;
  boost::asio::posix::stream_descriptor descriptor;
  boost::asio::steady_timer timer;
  OnLost onLost;
  std::list<Match> matches;
  std::map<std::string, Owner, std::less<>> owners;
  std::chrono::steady_clock::time_point timerAt;
  std::uint64_t timerGeneration = 0;
  bool timerArmed = false;
  bool reading = false;
  bool writing = false;
  bool processing = false;
  bool scheduled = false;
  bool ended = false;      // the connection was lost, or the Bus destroyed
  bool destroyed = false;  // the Bus was
};

Bus::Bus(std::shared_ptr<State> state) : state_{std::move(state)} {}

Bus::~Bus() {
  state_->destroyed = true;
  state_->end();
}

Result<std::unique_ptr<Bus>> Bus::connect(boost::asio::io_context& io, BusKind kind,
                                          OnLost onLost) {
  auto address = busAddress(kind);
  if (!address) return std::unexpected(address.error());
  const auto failed = [&](int r) {
    return std::unexpected(
        Error{"connecting to the " + busName(kind) + " at " + *address + ": " + errnoText(r), {}});
  };
  // No socket where the address says: no bus, as sd-bus would say, without
  // loading it to learn so (a session with no system bus, a container).
  if (const std::string socket = plainSocketPath(*address); !socket.empty()) {
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 && errno == ENOENT) return failed(-ENOENT);
  }
  if (auto loaded = loadLibrary(libsystemd); !loaded) return std::unexpected(loaded.error());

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
  auto state = std::make_shared<State>(io, kind, std::move(bus), std::move(onLost));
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

int Bus::onReplyMessage(sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  return State::onReplyMessage(reply, userdata, error);
}

void* Bus::expectReply(OnReply onReply) {
  return new State::Pending{state_.get(), std::move(onReply)};
}

Status Bus::awaitReply(int sent, sd_bus_slot* slot, void* expected, const BusMethod& method) {
  std::unique_ptr<State::Pending> pending{static_cast<State::Pending*>(expected)};
  if (sent < 0)
    return std::unexpected(Error{std::string{"calling "} + method.member + " over the " +
                                     state_->name() + ": " + errnoText(sent),
                                 {}});
  if (slot) {
    // sd-bus owns the call's slot now, and through it what awaits the reply.
    sd_bus_slot_set_destroy_callback(slot, &State::freePending);
    pending.release();
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  }
  state_->arm();
  return {};
}

Status Bus::callMethod(const BusMethod& method, const BusArguments& arguments, OnReply onReply) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(state_->bus.get(), &raw, method.service, method.path,
                                         method.interface, method.member);
  BusMessage call{raw};
  if (r >= 0 && arguments.append) r = arguments.append(raw);
  if (r < 0)
    return std::unexpected(
        Error{std::string{"making a "} + method.member + " call: " + errnoText(r), {}});
  if (!onReply)
    return awaitReply(sd_bus_send(state_->bus.get(), raw, nullptr), nullptr, nullptr, method);
  void* expected = expectReply(std::move(onReply));
  sd_bus_slot* slot = nullptr;
  r = sd_bus_call_async(state_->bus.get(), &slot, raw, &Bus::onReplyMessage, expected, 0);
  return awaitReply(r, slot, expected, method);
}

Status Bus::matchSignal(const BusSignal& signal, OnSignal onSignal) {
  using From = State::From;
  From from = From::anyone;
  if (signal.sender) {
    if (std::strcmp(signal.sender, kBusDriver) == 0)
      from = From::busDriver;
    else if (signal.sender[0] == ':')
      from = From::uniqueName;
    else
      from = From::service;
  }
  if (from == From::service) {
    if (auto watched = watchOwner(signal.sender, {}); !watched) return watched;
  }
  auto& match = state_->matches.emplace_back(state_.get(), std::move(onSignal), from,
                                             signal.sender ? signal.sender : "", nullptr);
  sd_bus_slot* raw = nullptr;
  const int r = sd_bus_match_signal_async(state_->bus.get(), &raw, signal.sender, signal.path,
                                          signal.interface, signal.member, &State::onSignalMessage,
                                          nullptr, &match);
  if (r < 0) {
    state_->matches.pop_back();
    return std::unexpected(
        Error{"adding a match on the " + state_->name() + ": " + errnoText(r), {}});
  }
  match.slot.reset(raw);
  state_->arm();
  return {};
}

Status Bus::watchOwner(std::string_view service, OnOwner onOwner) {
  State& state = *state_;
  if (auto found = state.owners.find(service); found != state.owners.end()) {
    if (!onOwner) return {};
    auto& watcher = found->second.watchers.emplace_back(std::move(onOwner));
    // The owner is known already: told from the loop, as it would be.
    if (found->second.known)
      boost::asio::post(state.descriptor.get_executor(), [weak = std::weak_ptr<State>{state_},
                                                          name = std::string{service}, &watcher] {
        auto self = weak.lock();
        if (!self || self->ended) return;
        if (auto owner = self->owners.find(name); owner != self->owners.end())
          watcher(owner->second.unique);
      });
    return {};
  }

  auto [it, added] = state.owners.try_emplace(std::string{service});
  State::Owner& owner = it->second;
  owner.state = &state;
  owner.name = it->first;
  if (onOwner) owner.watchers.push_back(std::move(onOwner));
  const auto failed = [&](std::string_view what, int r) {
    state.owners.erase(it);
    return std::unexpected(Error{std::string{what} + " " + std::string{service} + " on the " +
                                     state.name() + ": " + errnoText(r),
                                 {}});
  };
  // The rule names the bus as sender and the service as arg0, so that the
  // bus sends only this name's changes; the sender is checked again on
  // arrival (onOwnerChanged).
  const std::string rule = std::string{"type='signal',sender='"} + kBusDriver +
                           "',path='/org/freedesktop/DBus',interface='" + kBusDriver +
                           "',member='NameOwnerChanged',arg0='" + owner.name + "'";
  sd_bus_slot* raw = nullptr;
  if (const int r = sd_bus_add_match_async(state.bus.get(), &raw, rule.c_str(),
                                           &State::onOwnerChanged, nullptr, &owner);
      r < 0)
    return failed("watching", r);
  owner.changed.reset(raw);
  // Asked once the match is in place (the bus answers in order), so that
  // no change after the answer is missed.
  const Status asked = callMethod(
      BusMethod{kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner"},
      [weak = std::weak_ptr<State>{state_}, name = owner.name](sd_bus_message* reply) {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->owners.find(name);
        if (found == self->owners.end()) return;
        const char* unique = nullptr;
        if (sd_bus_message_is_method_error(reply, nullptr) ||
            sd_bus_message_read(reply, "s", &unique) < 0)
          unique = "";
        self->ownerIs(found->second, unique);
      },
      "s", owner.name.c_str());
  if (!asked) {
    state.owners.erase(it);
    return std::unexpected(asked.error());
  }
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

bool hasBusAddress(BusKind kind) { return busAddress(kind).has_value(); }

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
