/*
 * Parses a report in two stages: a loop takes each member by name and checks its own value, then
 * the code after it demands all three and matches the outcome to the kind. Members may therefore
 * come in any order. The first fault met ends the parse with an error.
 */
#include "history/outcome_report.h"

#include <boost/json/object.hpp>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/json_reader.h"

namespace ovela {
namespace {

Error fault(std::string_view member, std::string_view what) {
  return Error{std::string{member} + ": " + std::string{what}, nullptr};
}

// Accepts a double with no fraction, so 1e3 counts as 1000, while 1.5 gives nothing. The bound of
// 2^62 keeps the cast within the range of int64.
std::optional<std::int64_t> wholeNumber(const boost::json::value& value) {
  if (const auto* i = value.if_int64()) return *i;
  if (const auto* d = value.if_double()) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 0x1p62) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<OutcomeReport> parseOutcomeReport(std::string_view text, WallTime now) {
  auto object = readJsonObject(text, "history report", kMaxOutcomeReportBytes);
  if (!object) return std::unexpected(object.error());
  std::optional<HistoryKind> kind;
  std::optional<std::string_view> outcome;
  std::optional<WallTime> at;
  for (const auto& member : *object) {
    const std::string_view key{member.key().data(), member.key().size()};
    const auto* string = member.value().if_string();
    if (key == "kind") {
      // A value that is not a string leaves `kind` empty and so gets the same error as an unknown
      // name.
      if (string) kind = historyKindNamed({string->data(), string->size()});
      if (!kind) return std::unexpected(fault(key, "must be eye, mindful or tears"));
    } else if (key == "outcome") {
      if (!string) return std::unexpected(fault(key, "must be a string"));
      // Views text owned by `object`, which outlives the comparisons below; the report itself
      // keeps only the enum value.
      outcome = std::string_view{string->data(), string->size()};
    } else if (key == "at") {
      const auto ms = wholeNumber(member.value());
      if (!ms)
        return std::unexpected(fault(key, "must be whole milliseconds since the Unix epoch"));
      const WallTime time{std::chrono::milliseconds{*ms}};
      // Both ends are inclusive: a time exactly 168 hours from `now` passes.
      if (time < now - kOutcomeReach || time > now + kOutcomeReach) {
        return std::unexpected(fault(key, "not within a week of now"));
      }
      at = time;
    } else {
      return std::unexpected(fault(key, "unknown member"));
    }
  }
  if (!kind) return std::unexpected(fault("kind", "missing"));
  if (!outcome) return std::unexpected(fault("outcome", "missing"));
  if (!at) return std::unexpected(fault("at", "missing"));
  // Starts as done, which only tears keeps: the other kinds overwrite it or return an error.
  OutcomeReport report{*kind, HistoryOutcome::done, *at};
  if (*kind == HistoryKind::tears) {
    if (*outcome != "done") return std::unexpected(fault("outcome", "must be done for tears"));
  } else if (*outcome == "completed") {
    report.outcome = HistoryOutcome::completed;
  } else if (*outcome == "postponed") {
    report.outcome = HistoryOutcome::postponed;
  } else {
    return std::unexpected(fault("outcome", "must be completed or postponed"));
  }
  return report;
}

}  // namespace ovela
