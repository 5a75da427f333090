// The history told by day, as GET "/api/history" answers it:
// {"days":[{"date":"2027-01-04","eye":{"completed":6,"postponed":1,
// "natural":2,"due":9},"mindful":{"completed":1,"postponed":0},
// "tears":{"done":3},"screenMs":11520000,"longestMs":3480000},...]}
// one summary per local day (local_days.h), oldest first, with zeros for a
// day without events.
//
// - An outcome counts on the day its moment fell due (`at`), or the day it
//   was recorded when that was earlier (a break taken early, or a pending
//   one an absence took the place of).
// - Screen time: the time of the host's runs in which the user was not
//   away, from a run's `watch` with an idle source, and from each `back`,
//   to each `away`'s beginning and the run's `stop`. A run that ended
//   without its `stop` (a crash, a power loss) ends at its last record;
//   the current run's open time ends now. Time over midnight is split.
// - The longest stretch: the most screen time in a day between two breaks,
//   where a break is an eye break completed (from the page or a notice) or
//   taken naturally, an absence that counted as a break, and a host's
//   start; a stretch is split at midnight too. An absence that did not
//   count (input idleness alone) is no screen time but no break either.
// - screenMs and longestMs are null for a day on which the host ran only
//   without an idle source, and for a day on which it did not run while
//   its latest run had none: it cannot tell then.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/wall_time.h"
#include "history/history_event.h"
#include "history/local_days.h"

namespace ovela {

// `events` in the order they were recorded; `currentRun` is the index of
// the running host's `start`, or events.size() when it has none.
std::string summarizeDays(std::span<const HistoryEvent> events, std::size_t currentRun,
                          WallTime now, const LocalDays& days);

}  // namespace ovela
