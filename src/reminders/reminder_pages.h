// What the reminders need of the pages connected to the host: to tell the
// live page of a due moment, a pressed button or a clicked notice; whether
// the live page is in front of the user; whether any page is connected.
// The host's event streams implement it (pages/page_events.h); tests record.
// Every call is made on the reminders' context.
#pragma once

#include <string_view>

#include "base/wall_time.h"
#include "reminders/reminder_document.h"

namespace ovela {

class ReminderPages {
 public:
  virtual ~ReminderPages() = default;

  // `due`, `action` and `open` to the live page; nothing when no page is
  // connected.
  virtual void due(MomentKind kind, WallTime at) = 0;
  // `action` is "done" or "later".
  virtual void action(MomentKind kind, std::string_view action) = 0;
  virtual void open(MomentKind kind) = 0;

  virtual bool liveInFront() const = 0;
  virtual bool anyConnected() const = 0;
};

}  // namespace ovela
