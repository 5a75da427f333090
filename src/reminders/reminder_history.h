// What the reminders tell the history of breaks: each eye break or mindful
// pause that falls due, each press of a notice's button, and each break an
// absence took the place of. The history (app/history_wiring.h)
// implements it; tests record. Every call is made on the reminders'
// context, before the event it tells of goes out to the pages, and returns
// once it is recorded.
#pragma once

#include <string_view>

#include "base/wall_time.h"
#include "reminders/reminder_document.h"

namespace ovela {

class ReminderHistory {
 public:
  virtual ~ReminderHistory() = default;

  // An eye break or mindful pause fell due at `at`.
  virtual void fellDue(MomentKind kind, WallTime at) = 0;
  // "done" or "later" was pressed on the notice of the moment due at `at`.
  virtual void pressed(MomentKind kind, WallTime at, std::string_view key) = 0;
  // The user came back from an absence that counted as a break while the
  // kind's moment at `at` was due, or pending within a period.
  virtual void restedThrough(MomentKind kind, WallTime at) = 0;
};

}  // namespace ovela
