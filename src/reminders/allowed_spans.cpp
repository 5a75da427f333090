#include "reminders/allowed_spans.h"

namespace ovela {

std::optional<WallTime> nextAllowedTime(const std::vector<AllowedSpan>& spans, WallTime at,
                                        std::chrono::milliseconds period) {
  for (const auto& span : spans) {
    if (at >= span.to) continue;
    if (at >= span.from) return at;
    // A span shorter than a period ends before its break would come; the
    // countdown starts again at the next one.
    if (span.from + period < span.to) return span.from + period;
  }
  return std::nullopt;
}

}  // namespace ovela
