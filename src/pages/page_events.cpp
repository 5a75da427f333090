/*
 * Builds each event's name and one-line JSON, and passes most of them on to the hub. The free
 * functions only make text: jsonString writes the string values, while numbers and booleans are
 * joined in directly. The reminder events (due, action, open) go to the live stream alone; away,
 * back and dnd first change what later hellos tell, then go to every stream.
 */
#include "pages/page_events.h"

#include "base/json_writer.h"

namespace ovela {
namespace {

// Gives bare members without braces, so helloEvent can splice them in after "away":true while
// awayEvent and backEvent wrap them in an object of their own.
std::string sinceAndReason(const AwayNotice& away) {
  return "\"since\":" + std::to_string(away.since.time_since_epoch().count()) +
         ",\"reason\":" + jsonString(away.reason);
}

std::string kindMember(std::string_view kind) { return "\"kind\":" + jsonString(kind); }

std::string dndObject(const DndNotice& dnd) {
  return std::string{dnd.on ? "{\"on\":true" : "{\"on\":false"} +
         ",\"reason\":" + jsonString(dnd.reason) +
         (dnd.watched ? ",\"watched\":true}" : ",\"watched\":false}");
}

}  // namespace

PageEvent helloEvent(std::string_view stream, bool live, const std::optional<AwayNotice>& away,
                     std::string_view idleSource, bool restDetected, const DndNotice& dnd) {
  std::string data = "{\"stream\":" + jsonString(stream);
  data += live ? ",\"live\":true" : ",\"live\":false";
  data += away ? ",\"away\":true," + sinceAndReason(*away) : ",\"away\":false";
  data += ",\"idle\":" + jsonString(idleSource);
  data += restDetected ? ",\"rest\":true" : ",\"rest\":false";
  data += ",\"dnd\":" + dndObject(dnd) + "}";
  // PageEvent holds its name as a view, so the name must be text that outlives the event, as a
  // literal does.
  return {"hello", std::move(data)};
}

PageEvent liveEvent(std::string_view stream) {
  return {"live", "{\"stream\":" + jsonString(stream) + "}"};
}

PageEvent dueEvent(std::string_view kind, WallTime at) {
  return {"due", "{" + kindMember(kind) +
                     ",\"at\":" + std::to_string(at.time_since_epoch().count()) + "}"};
}

PageEvent actionEvent(std::string_view kind, std::string_view action) {
  return {"action", "{" + kindMember(kind) + ",\"action\":" + jsonString(action) + "}"};
}

PageEvent openEvent(std::string_view kind) { return {"open", "{" + kindMember(kind) + "}"}; }

PageEvent awayEvent(const AwayNotice& away) { return {"away", "{" + sinceAndReason(away) + "}"}; }

PageEvent backEvent(const AwayNotice& away, std::chrono::milliseconds awayFor, bool counted) {
  return {"back", "{" + sinceAndReason(away) + ",\"awayMs\":" + std::to_string(awayFor.count()) +
                      (counted ? ",\"break\":true}" : ",\"break\":false}")};
}

PageEvent dndEvent(const DndNotice& dnd) { return {"dnd", dndObject(dnd)}; }

void PageEvents::due(MomentKind kind, WallTime at) {
  const auto event = dueEvent(kindName(kind), at);
  // The result is dropped: with no page connected, nothing here keeps the event for a later one.
  hub_.sendToLive(event.name, event.data);
}

void PageEvents::action(MomentKind kind, std::string_view action) {
  const auto event = actionEvent(kindName(kind), action);
  hub_.sendToLive(event.name, event.data);
}

void PageEvents::open(MomentKind kind) {
  const auto event = openEvent(kindName(kind));
  hub_.sendToLive(event.name, event.data);
}

void PageEvents::away(const AwayNotice& away) {
  hub_.setAway(away);
  const auto event = awayEvent(away);
  hub_.broadcast(event.name, event.data);
}

void PageEvents::back(const AwayNotice& away, std::chrono::milliseconds awayFor, bool counted) {
  // From here on hellos say "away":false; `away` still supplies the event's since and reason.
  hub_.setAway(std::nullopt);
  const auto event = backEvent(away, awayFor, counted);
  hub_.broadcast(event.name, event.data);
}

void PageEvents::dnd(const DndNotice& dnd) {
  // Set before the broadcast, so a page connecting between the two calls finds the new state in
  // its hello and at worst hears it twice.
  hub_.setDnd(dnd);
  const auto event = dndEvent(dnd);
  hub_.broadcast(event.name, event.data);
}

}  // namespace ovela
