/*
 * Carries a bus-backed source from connection to verdict. open() posts connect(), which registers
 * the matches and then the owner watch; an owner reported there leads to ask(), and the reply
 * returns through answered(), which opens, declines or updates the source. The callbacks hold weak
 * pointers, so they do nothing once the source is freed.
 */
#include "quiet/quiet_bus_source.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace ovela {

BusQuietSource::BusQuietSource(boost::asio::io_context& io, const QuietService& service,
                               QuietEvents events)
    : QuietSourceBase{service.source, service.reason, std::move(events)},
      io_{io},
      service_{service} {}

void BusQuietSource::open() {
  // Posted, so that a failed connection is told only after the opener has returned the source to
  // its caller.
  boost::asio::post(io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->connect();
  });
}

void BusQuietSource::connect() {
  const char* busName = service_.bus == BusKind::session ? "session" : "system";
  auto bus = Bus::connect(io_, service_.bus, [weak = weak_from_this(), busName] {
    if (auto self = weak.lock())
      self->end(Error{std::string{"the "} + busName + " bus closed the connection", {}});
  });
  if (!bus) return end(bus.error());
  bus_ = std::move(*bus);
  // The signals are matched before any owner is asked, so a change made right after the read is
  // not missed.
  Status asked = match();
  if (asked)
    asked = bus_->watchOwner(service_.name, [weak = weak_from_this()](const std::string& owner) {
      if (auto self = weak.lock()) self->onOwner(owner);
    });
  if (!asked) end(asked.error());
}

// The first owner the bus tells, then each change.
void BusQuietSource::onOwner(const std::string& owner) {
  const bool first = !ownerKnown_;
  ownerKnown_ = true;
  owner_ = owner;
  // Makes replies to earlier calls stale: one asked for at count 1 is dropped by replyTo() once
  // the count is 2.
  ++ownerChanges_;
  if (owner_.empty() && first) {
    if (askWithoutOwner()) return ask(service_.name);
    const char* busName = service_.bus == BusKind::session ? "session" : "system";
    return end(Error{std::string{"no "} + service_.name + " on the " + busName + " bus", {}});
  }
  if (owner_.empty()) return changed(false);
  ask(owner_);
}

void BusQuietSource::answered(sd_bus_message* reply, std::optional<bool> quiet,
                              std::string_view unreadable) {
  if (ended()) return;
  std::string why = busErrorText(reply);
  if (why.empty() && !quiet) why = unreadable;
  if (!why.empty()) {
    if (!isOpen()) return end(Error{std::string{service_.name} + ": " + why, {}});
    return changed(false);
  }
  // Comes before changed(), which drops states until the opening is told; on later answers it does
  // nothing.
  opened();
  changed(*quiet);
}

}  // namespace ovela
