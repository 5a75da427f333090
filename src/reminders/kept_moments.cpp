/*
 * Restarts recurring moments a full period after the start before filtering, so an outdated
 * recurring time is never what gets one dropped.
 */
#include "reminders/kept_moments.h"

#include <algorithm>

namespace ovela {

ReminderDocument resumeAtStart(ReminderDocument kept, WallTime start) {
  for (auto& moment : kept.moments) {
    if (isRecurring(moment.kind)) moment.at = start + moment.period;
  }
  std::erase_if(kept.moments, [start](const Moment& moment) {
    return moment.at <= start || moment.at > start + kMomentsAfter;
  });
  return kept;
}

}  // namespace ovela
