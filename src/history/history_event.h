// What the history of breaks records, one event a line of history.jsonl:
// a JSON object with the format's version ("v":1), the time it was
// recorded ("t", ms since the Unix epoch) and what happened ("e"):
//   {"v":1,"t":T,"e":"start"}                  a host began to run
//   {"v":1,"t":T,"e":"watch","idle":true}      it knows whether it can tell
//                                              the user's input idleness
//   {"v":1,"t":T,"e":"away","since":S}         the user is away since S
//   {"v":1,"t":T,"e":"back","rested":true}     back; the absence counted as
//                                              a break, or not
//   {"v":1,"t":T,"e":"stop"}                   the host ended normally
//   {"v":1,"t":T,"e":"eye","o":"completed","at":A,"via":"page"}
// The last one is a break's outcome: the kind (eye, mindful, tears), the
// outcome (completed, postponed, natural, done for a tear dose, due for a
// moment that fell due), the due moment's time `at` and who handled it
// (page, notice, away, host). Lines of another version are not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"

namespace ovela {

inline constexpr int kHistoryVersion = 1;

enum class HistoryKind : std::uint8_t { eye, mindful, tears };
enum class HistoryOutcome : std::uint8_t { completed, postponed, natural, done, due };
enum class HistoryVia : std::uint8_t { page, notice, away, host };

struct HistoryEvent {
  enum class Type : std::uint8_t { start, watch, away, back, stop, outcome };
  Type type = Type::outcome;
  WallTime t{};
  // An outcome's due moment; when an absence began.
  WallTime at{};
  HistoryKind kind = HistoryKind::eye;
  HistoryOutcome outcome = HistoryOutcome::completed;
  HistoryVia via = HistoryVia::page;
  // watch: an idle source is used; back: the absence counted as a break.
  bool flag = false;

  bool operator==(const HistoryEvent&) const = default;
};

std::string_view historyKindName(HistoryKind kind);
std::string_view historyOutcomeName(HistoryOutcome outcome);
std::optional<HistoryKind> historyKindNamed(std::string_view name);
std::optional<HistoryOutcome> historyOutcomeNamed(std::string_view name);

// The event's line, ending with "\n".
std::string historyLine(const HistoryEvent& event);

// One line (without its "\n") read back; an error says why it is not one.
Result<HistoryEvent> parseHistoryLine(std::string_view line);

}  // namespace ovela
