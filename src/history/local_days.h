// The local calendar days the history is told by: the host's time zone,
// each day from its first instant (local midnight, or the first time after
// it where a clock change skips it) to the next day's. Every instant is
// placed by converting it, so a day with a clock change is 23 or 25 hours
// long and a time zone's change moves the days from then on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/wall_time.h"

namespace ovela {

struct LocalDays {
  std::vector<std::string> dates;  // "2027-01-04", oldest first
  // Each day's first instant, and after the last day's the next one's.
  std::vector<WallTime> starts;

  // The index of the day `instant` falls in, if it is one of them.
  std::optional<std::size_t> dayOf(WallTime instant) const;
};

// The `count` days that end with the day of `now` (count at least 1).
LocalDays localDaysEndingAt(WallTime now, int count);

// The first instant of the first of those days, localDaysEndingAt(now,
// count).starts.front(), found with one conversion rather than one a day
// (each costs about a microsecond: the C library checks the zone file).
WallTime localDaysStart(WallTime now, int count);

// The local date of `instant` as a number, 20270104.
int localDateNumber(WallTime instant);

}  // namespace ovela
