// A connection to the user's session bus or to the system bus (sd-bus),
// driven by the host's Asio loop: the connection's descriptor waits on the
// loop for what sd-bus asks (read, write), a steady timer waits for its next
// deadline (a reply's or the handshake's), and sd-bus runs until it has
// nothing left to do. There is no thread and no polling: an idle connection
// wakes the loop 0 times.
//
// Everything on it (calls, sends, callbacks) happens on the loop's thread,
// and the loop's io_context outlives it.
// Callbacks never run after the Bus is destroyed, even when a callback
// destroys it; destroying it drops every reply still awaited.
#pragma once

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovela {

struct BusMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusMessage = std::unique_ptr<sd_bus_message, BusMessageUnref>;

// session: at $DBUS_SESSION_BUS_ADDRESS, or else at $XDG_RUNTIME_DIR/bus.
// system: at $DBUS_SYSTEM_BUS_ADDRESS, or else at the standard socket.
enum class BusKind { session, system };

// The bus itself, which owns its own name and is the sender of its signals.
inline constexpr char kBusDriver[] = "org.freedesktop.DBus";

// Where a method call goes: a service's name (well-known or unique), an
// object, an interface and the method's name.
struct BusMethod {
  const char* service;
  const char* path;
  const char* interface;
  const char* member;
};

// The signals a match takes. `sender` is a service's well-known name, a
// unique name, kBusDriver, or null for anyone; a null path, interface or
// member takes any.
struct BusSignal {
  const char* sender;
  const char* path;
  const char* interface;
  const char* member;
};

// Appends a call's arguments where a type string cannot say them (arrays of
// a length known only when running): sd_bus_message_append and its kin;
// a negative errno fails the call.
struct BusArguments {
  std::function<int(sd_bus_message*)> append;
};

class Bus {
 public:
  // Runs with a method's reply, or with the error reply that took its place
  // (sd_bus_message_is_method_error), such as the one sd-bus makes when the
  // call times out or the connection ends.
  using OnReply = std::function<void(sd_bus_message* reply)>;
  using OnSignal = std::function<void(sd_bus_message* signal)>;
  // The unique name that owns a service now, "" when none does.
  using OnOwner = std::function<void(const std::string& owner)>;
  // The connection was lost (the bus ended, or it closed the connection).
  using OnLost = std::function<void()>;

  // An error names the bus and the address that failed, and why. `onLost`
  // runs once, on the loop, when a connection that was made ends.
  static Result<std::unique_ptr<Bus>> connect(boost::asio::io_context& io, BusKind kind,
                                              OnLost onLost = {});
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls a method without waiting, with the arguments as
  // sd_bus_message_append takes them; `onReply` runs later on the loop. With
  // no onReply, no reply is asked for.
  template <class... Args>
  Status callMethod(const BusMethod& method, OnReply onReply, const char* types = "", Args... args);
  // The same, for arguments appended by `arguments`.
  Status callMethod(const BusMethod& method, const BusArguments& arguments, OnReply onReply);

  // Runs `onSignal` for every signal that `signal` names, from when the bus
  // has taken the match, in the order of the messages on the connection.
  // Only the named sender's signals are taken, whoever they were sent to:
  // a service's from the connection that owns its name when the signal
  // comes (as the bus said in GetNameOwner and NameOwnerChanged; none while
  // that is not known), the bus's from the bus itself.
  Status matchSignal(const BusSignal& signal, OnSignal onSignal);
  // Runs `onOwner` with the owner of the well-known name `service` once the
  // bus has said who it is, then at every change.
  Status watchOwner(std::string_view service, OnOwner onOwner);

  // Outside the loop, before the connection is closed: writes what is
  // queued and takes the replies still awaited (their callbacks run), for at
  // most `limit`.
  void finish(std::chrono::milliseconds limit);

  // The connection's unique name, ":1.42".
  std::string uniqueName() const;

 private:
  struct State;
  explicit Bus(std::shared_ptr<State> state);
  sd_bus* get() const;
  // For callMethod: what sd-bus runs with a reply, and the reply's keeper,
  // which the call's slot owns once `awaitReply` has it.
  static int onReplyMessage(sd_bus_message* reply, void* userdata, sd_bus_error*);
  void* expectReply(OnReply onReply);
  Status awaitReply(int sent, sd_bus_slot* slot, void* expected, const BusMethod& method);
  std::shared_ptr<State> state_;
};

template <class... Args>
Status Bus::callMethod(const BusMethod& method, OnReply onReply, const char* types, Args... args) {
  if (!onReply) {
    const int r =
        sd_bus_call_method_async(get(), nullptr, method.service, method.path, method.interface,
                                 method.member, nullptr, nullptr, types, args...);
    return awaitReply(r, nullptr, nullptr, method);
  }
  void* expected = expectReply(std::move(onReply));
  sd_bus_slot* slot = nullptr;
  const int r =
      sd_bus_call_method_async(get(), &slot, method.service, method.path, method.interface,
                               method.member, &Bus::onReplyMessage, expected, types, args...);
  return awaitReply(r, slot, expected, method);
}

// Whether the environment says where the bus is (the system bus always has
// its standard socket).
bool hasBusAddress(BusKind kind);

// "org.freedesktop.DBus.Error.ServiceUnknown: The name ... was not provided"
// for an error reply; empty for any other message.
std::string busErrorText(sd_bus_message* reply);

}  // namespace ovela
