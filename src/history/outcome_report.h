// What a page says of a break it handled itself, on POST "/api/history":
// {"kind":"eye","outcome":"completed","at":MS}, where `kind` is eye or
// mindful with `outcome` completed or postponed, or tears with done, and
// `at` is the time the moment was due (for tears, the dose's time): whole
// milliseconds since the Unix epoch within kOutcomeReach of now. All three
// are required, no other member is taken, and the body is at most
// kMaxOutcomeReportBytes. An error names the member at fault:
// "outcome: must be completed or postponed".
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"
#include "history/history_event.h"

namespace ovela {

inline constexpr std::size_t kMaxOutcomeReportBytes = 1024;
// A break may wait for its user overnight, or over a weekend.
inline constexpr auto kOutcomeReach = std::chrono::hours{7 * 24};

struct OutcomeReport {
  HistoryKind kind = HistoryKind::eye;
  HistoryOutcome outcome = HistoryOutcome::completed;
  WallTime at{};
};

Result<OutcomeReport> parseOutcomeReport(std::string_view text, WallTime now);

}  // namespace ovela
