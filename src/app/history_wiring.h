// The history of breaks, told what the reminders and the presence monitor
// see: each eye break or mindful pause that falls due, each press of a
// notice's button (done: completed, or a tear dose done; later: postponed),
// each break an absence counted as (natural), and the user's absences and
// returns, from which the screen time is told. A record that fails is
// logged, once until one succeeds again; the reminders go on regardless.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"
#include "history/break_history.h"
#include "reminders/reminder_history.h"

namespace ovela {

class HistoryHooks : public ReminderHistory {
 public:
  // `history` must outlive the hooks.
  explicit HistoryHooks(BreakHistory& history) : history_(history) {}

  void fellDue(MomentKind kind, WallTime at) override;
  void pressed(MomentKind kind, WallTime at, std::string_view key) override;
  void restedThrough(MomentKind kind, WallTime at) override;

  // From the presence monitor: whether it has an idle source, the start of
  // an absence and the return from it.
  void watching(bool idle) { note(history_.watching(idle)); }
  void away(WallTime since) { note(history_.away(since)); }
  void back(bool rested) { note(history_.back(rested)); }

 private:
  void note(const Status& status);

  BreakHistory& history_;
  bool failing_ = false;
};

}  // namespace ovela
