// When a recurring reminder may come: the spans of wall-clock time the page
// allows (outside a pause, inside working hours), so that the host, going on
// alone, keeps to the page's rules without knowing them. A countdown whose
// end falls outside every span starts a full period when the next span
// opens, as the page's own countdown does when breaks resume.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "base/wall_time.h"

namespace ovela {

// [from, to): from before to.
struct AllowedSpan {
  WallTime from{};
  WallTime to{};

  bool operator==(const AllowedSpan&) const = default;
};

// The time at which a moment due at `at` comes, given `spans` in order and
// not overlapping: `at` itself when a span holds it; else a `period` after
// the start of the first later span long enough to hold that; none when no
// span is left (the page has not said what comes after its last one).
std::optional<WallTime> nextAllowedTime(const std::vector<AllowedSpan>& spans, WallTime at,
                                        std::chrono::milliseconds period);

}  // namespace ovela
