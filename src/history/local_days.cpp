/*
 * Finds local calendar days by letting mktime normalise dates counted back from today's.
 * localDaysEndingAt builds the table of dates and boundaries that dayOf searches; localDaysStart
 * and localDateNumber each answer one question without a table.
 */
#include "history/local_days.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/log_line_platform.h"

namespace ovela {
namespace {

// Floors rather than truncates, so half a second before the epoch becomes -1, not 0.
std::time_t seconds(WallTime instant) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
}

}  // namespace

std::optional<std::size_t> LocalDays::dayOf(WallTime instant) const {
  if (starts.empty() || instant < starts.front() || instant >= starts.back()) return std::nullopt;
  // Finds the next day's start, so an instant exactly on a boundary belongs to the day it opens:
  // with starts {A, B, C}, B gives index 1.
  const auto next = std::upper_bound(starts.begin(), starts.end(), instant);
  return static_cast<std::size_t>(next - starts.begin() - 1);
}

LocalDays localDaysEndingAt(WallTime now, int count) {
  const std::tm today = localTime(seconds(now));
  LocalDays days;
  days.dates.reserve(static_cast<std::size_t>(count));
  days.starts.reserve(static_cast<std::size_t>(count) + 1);
  // Goes one step past today, to -1, for the closing boundary: a count of 2 gives 2 dates and 3
  // starts.
  for (int back = count - 1; back >= -1; --back) {
    std::tm day{};
    day.tm_year = today.tm_year;
    day.tm_mon = today.tm_mon;
    // May be zero or negative; mktime carries it into the month before and rewrites the fields
    // that the date text is printed from.
    day.tm_mday = today.tm_mday - back;
    // Whatever the offset then is: mktime finds it for that date.
    day.tm_isdst = -1;
    const std::time_t start = std::mktime(&day);
    days.starts.push_back(WallTime{std::chrono::seconds{start}});
    if (back >= 0) {
      char date[48];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1,
                    day.tm_mday);
      days.dates.emplace_back(date);
    }
  }
  return days;
}

WallTime localDaysStart(WallTime now, int count) {
  const std::tm today = localTime(seconds(now));
  std::tm day{};
  day.tm_year = today.tm_year;
  day.tm_mon = today.tm_mon;
  day.tm_mday = today.tm_mday - (count - 1);
  day.tm_isdst = -1;
  return WallTime{std::chrono::seconds{std::mktime(&day)}};
}

int localDateNumber(WallTime instant) {
  const std::tm local = localTime(seconds(instant));
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

}  // namespace ovela
