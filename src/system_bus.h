// A connection to the system bus (sd-bus, at $DBUS_SYSTEM_BUS_ADDRESS or
// the standard socket) on the host's Asio loop, for services such as logind.
// sd-bus runs on an sd-event loop of its own whose single descriptor (an
// epoll set of the connection and its deadlines) waits on the Asio loop; so
// there is no thread and nothing wakes the loop while nothing arrives.
//
// Calls and matches are made with sd-bus's own functions on get(), their
// slots owned by the caller; after making one outside a callback, wake()
// lets the loop send it and arm its deadline. Everything runs on the
// loop's thread.
#pragma once

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "error.h"

namespace ovela {

class SystemBus {
 public:
  static Result<std::unique_ptr<SystemBus>> connect(boost::asio::io_context& io);
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  sd_bus* get() const;
  void wake();

  struct State;

 private:
  explicit SystemBus(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Frees an sd-bus slot, which ends its callbacks.
struct BusSlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusSlot = std::unique_ptr<sd_bus_slot, BusSlotUnref>;

}  // namespace ovela
