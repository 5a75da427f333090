// What every quiet source on a bus shares: its own connection to the
// session or system bus, a watch on the owner of one service's name, and
// the rule that only that owner is believed. The source asks its state
// from the owner (ask()) whenever one takes the name; while none owns it
// the user is free as far as the service is concerned. A name that has no
// owner when the source opens declines it, unless the source asks the name
// itself (askWithoutOwner), so that the bus may start its service; a
// lost connection ends the source.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/bus.h"
#include "quiet/quiet_source.h"

namespace ovela {

// The service a source follows.
struct QuietService {
  std::string_view source;  // the source's name
  QuietReason reason;
  BusKind bus;
  const char* name;
  const char* path;
  const char* interface;
};

class BusQuietSource : public QuietSourceBase, public std::enable_shared_from_this<BusQuietSource> {
 public:
  // Connects and starts the watch from the loop.
  void open();

 protected:
  BusQuietSource(boost::asio::io_context& io, const QuietService& service, QuietEvents events);

  // Asks the state of `owner` (a unique name; the well-known name itself
  // when askWithoutOwner); the answer goes to answered().
  virtual void ask(const std::string& owner) = 0;
  // Whether, with no owner at the opening, ask() goes to the well-known
  // name instead of declining.
  virtual bool askWithoutOwner() const { return false; }
  // Called once the bus has taken the matches: the source's own signals.
  virtual Status match() = 0;

  // An answer to ask(): an error reply before the opening declines the
  // source, after it means "not quiet"; `quiet` is the state read, or
  // nullopt when the answer held none (`unreadable` says so).
  void answered(sd_bus_message* reply, std::optional<bool> quiet, std::string_view unreadable);

  // Relays a bus callback to a member while the source lives.
  template <class Source>
  std::function<void(sd_bus_message*)> relay(void (Source::*method)(sd_bus_message*)) {
    return [weak = weak_from_this(), method](sd_bus_message* message) {
      if (auto self = weak.lock()) (static_cast<Source&>(*self).*method)(message);
    };
  }
  // A callback for the reply to a call made now, which `take` gets only
  // while the name has the same owner (an answer from an owner that has
  // left since tells nothing).
  template <class Source>
  std::function<void(sd_bus_message*)> replyTo(void (Source::*take)(sd_bus_message*)) {
    return [weak = weak_from_this(), take, asked = ownerChanges_](sd_bus_message* reply) {
      auto self = weak.lock();
      if (self && self->ownerChanges_ == asked) (static_cast<Source&>(*self).*take)(reply);
    };
  }

  const QuietService& service() const { return service_; }
  Bus& bus() { return *bus_; }
  const std::string& owner() const { return owner_; }

 private:
  void connect();
  void onOwner(const std::string& owner);

  boost::asio::io_context& io_;
  const QuietService& service_;
  std::unique_ptr<Bus> bus_;
  std::string owner_;
  bool ownerKnown_ = false;
  std::uint64_t ownerChanges_ = 0;
};

}  // namespace ovela
