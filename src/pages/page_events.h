// Every event the host sends its pages, written here and nowhere else; the
// data is one line of JSON:
//   hello   {"stream":"s3","live":true,"away":false,"idle":"x11","rest":true,
//            "dnd":{"on":false,"reason":"","watched":true}},
//           with "since" (ms) and "reason" after "away" while the user is
//           away; "rest": whether the host can tell a screen that cannot be
//           seen (locked, asleep, blank), the time away that counts
//           as a break; "dnd": as the `dnd` event says
//   live    {"stream":"s3"}
//   due     {"kind":"eye","at":1767225600000}
//   action  {"kind":"eye","action":"done"}
//   open    {"kind":"eye"}
//   away    {"since":1767225600000,"reason":"idle"}
//   back    {"since":1767225600000,"reason":"lock","awayMs":300000,"break":true}
//   dnd     {"on":true,"reason":"fullscreen","watched":true}, to every page
//           whenever any of the three changes (event_hub.h's DndNotice)
// event_hub.h says who hears which; PageEvents is the reminders' and the
// presence's way to the pages over the hub.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/wall_time.h"
#include "pages/event_hub.h"
#include "reminders/reminder_pages.h"

namespace ovela {

struct PageEvent {
  std::string_view name;
  std::string data;
};

PageEvent helloEvent(std::string_view stream, bool live, const std::optional<AwayNotice>& away,
                     std::string_view idleSource, bool restDetected, const DndNotice& dnd);
PageEvent liveEvent(std::string_view stream);
PageEvent dueEvent(std::string_view kind, WallTime at);
PageEvent actionEvent(std::string_view kind, std::string_view action);
PageEvent openEvent(std::string_view kind);
PageEvent awayEvent(const AwayNotice& away);
// `counted`: the absence counted as a break.
PageEvent backEvent(const AwayNotice& away, std::chrono::milliseconds awayFor, bool counted);
PageEvent dndEvent(const DndNotice& dnd);

// The events above sent through `hub`, which must outlive it.
class PageEvents final : public ReminderPages {
 public:
  explicit PageEvents(EventHub& hub) : hub_(hub) {}

  void due(MomentKind kind, WallTime at) override;
  void action(MomentKind kind, std::string_view action) override;
  void open(MomentKind kind) override;
  bool liveInFront() const override { return hub_.liveInFront(); }
  bool anyConnected() const override { return hub_.connected() > 0; }

  // The user went away (or the strongest reason changed), or came back
  // after `awayFor`, which counted as a break or not: every page hears, and
  // the hellos tell it from now on. `away` is when and why the absence began
  // (for `back`, the strongest reason that held).
  void away(const AwayNotice& away);
  void back(const AwayNotice& away, std::chrono::milliseconds awayFor, bool counted);
  // The idle source's name for the hellos, "" for none, and whether the
  // host tells a screen that cannot be seen.
  void setIdleSource(std::string_view name) { hub_.setIdleSource(std::string{name}); }
  void setRestDetected(bool detected) { hub_.setRestDetected(detected); }
  // Do-not-disturb changed: every page hears, and the hellos tell it from
  // now on.
  void dnd(const DndNotice& dnd);

 private:
  EventHub& hub_;
};

}  // namespace ovela
