// The reminders document: the moments the page wants announced at their
// wall-clock times, with the texts to show in the page's language. It is
// read whole or refused whole:
// - an object with `moments` (an array, required), `notify` (true or
//   false, default true) and `holdBreaks` (true or false, default true:
//   eye breaks and mindful pauses wait while the user must not be
//   disturbed), nothing else;
// - at most kMaxMoments moments, each kind at most once, the kind one of eye,
//   mindful, tears, nap and countdown;
// - `at`: whole milliseconds since the Unix epoch, from kMomentsBefore before
//   `now` to kMomentsAfter after it (both ends included);
// - `title` (not empty) and `body` (may be empty): at most kMaxMomentText
//   characters (code points);
// - eye and mindful: `period` and `postpone`, whole milliseconds from 1 to
//   kMaxMomentPeriod, and `actions` with the labels `done` and `later`;
//   tears: `actions` with `done` only; nap and countdown: none of these;
//   labels are not empty and at most kMaxMomentText characters;
// - eye and mindful may carry `allowed`, the spans in which they may come
//   (allowed_spans.h): at most kMaxAllowedSpans pairs [from, to] of whole
//   milliseconds, each within kMomentsBefore before and kAllowedAfter after
//   `now`, from before to, each starting at or after the end of the one
//   before; such a moment's `at` may lie up to kAllowedAfter after `now`
//   (the next allowed time may follow a weekend);
// - no other member anywhere, none named twice, and at most
//   kMaxReminderDocumentBytes in all.
// An error names the member at fault and what is wrong with it:
// "moments[2].at: not within a day before and two days after now".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "reminders/allowed_spans.h"

namespace ovela {

inline constexpr std::size_t kMaxReminderDocumentBytes = 16 * 1024;
inline constexpr std::size_t kMaxMoments = 16;
inline constexpr std::size_t kMaxMomentText = 200;
inline constexpr auto kMomentsBefore = std::chrono::hours{24};
inline constexpr auto kMomentsAfter = std::chrono::hours{48};
inline constexpr std::chrono::milliseconds kMaxMomentPeriod = std::chrono::hours{24};
// Two ranges a day for a week, and a pause that splits one of them.
inline constexpr std::size_t kMaxAllowedSpans = 32;
inline constexpr auto kAllowedAfter = std::chrono::hours{7 * 24};

enum class MomentKind { eye, mindful, tears, nap, countdown };

// "eye", "mindful", "tears", "nap", "countdown".
std::string_view kindName(MomentKind kind);

// Whether the host may go on with the kind alone: a period and a postponement.
constexpr bool isRecurring(MomentKind kind) {
  return kind == MomentKind::eye || kind == MomentKind::mindful;
}

struct Moment {
  MomentKind kind = MomentKind::eye;
  WallTime at{};
  std::string title;
  std::string body;
  // Recurring kinds only: the next one comes a period after "done" and a
  // postponement after "later".
  std::chrono::milliseconds period{0};
  std::chrono::milliseconds postpone{0};
  // The buttons' labels: both for the recurring kinds, `done` for tears,
  // none (empty) for nap and countdown.
  std::string doneLabel;
  std::string laterLabel;
  // Recurring kinds only: when they may come; none: at any time.
  std::optional<std::vector<AllowedSpan>> allowed;

  bool operator==(const Moment&) const = default;
};

struct ReminderDocument {
  bool notify = true;
  std::vector<Moment> moments;  // in the document's order
  bool holdBreaks = true;

  bool operator==(const ReminderDocument&) const = default;
};

Result<ReminderDocument> parseReminderDocument(std::string_view text, WallTime now);

}  // namespace ovela
