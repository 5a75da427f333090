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

class Bus {
 public:
  // Runs with a method's reply, or with the error reply that took its place
  // (sd_bus_message_is_method_error), such as the one sd-bus makes when the
  // call times out or the connection ends.
  using OnReply = std::function<void(sd_bus_message* reply)>;
  using OnSignal = std::function<void(sd_bus_message* signal)>;

  // An error names the bus and the address that failed, and why.
  static Result<std::unique_ptr<Bus>> connect(boost::asio::io_context& io, BusKind kind);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // For building messages.
  sd_bus* get() const;

  // Calls a method without waiting; `onReply` runs later on the loop.
  Status call(sd_bus_message* method, OnReply onReply);
  // Sends a method call whose reply nobody needs.
  Status send(sd_bus_message* method);
  // Waits for a method's reply at most `limit`, outside the loop: only for a
  // question that must be answered before the host goes on (it blocks).
  Result<BusMessage> callNow(sd_bus_message* method, std::chrono::milliseconds limit);
  // Runs `onSignal` for every signal that matches `rule` (a D-Bus match
  // rule), from when the bus has taken the rule, in the order of the
  // messages on the connection.
  Status match(std::string_view rule, OnSignal onSignal);
  // Outside the loop, before the connection is closed: writes what is
  // queued and takes the replies still awaited (their callbacks run), for at
  // most `limit`.
  void finish(std::chrono::milliseconds limit);

  // The connection's unique name, ":1.42".
  std::string uniqueName() const;

 private:
  struct State;
  explicit Bus(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// "org.freedesktop.DBus.Error.ServiceUnknown: The name ... was not provided"
// for an error reply; empty for any other message.
std::string busErrorText(sd_bus_message* reply);

}  // namespace ovela
