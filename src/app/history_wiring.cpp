/*
 * Turns reminder events into records of the break history. A kind that historyKindOf does not map
 * is dropped, and the result of each record goes to note, which keeps a run of failures from
 * filling the log.
 */
#include "app/history_wiring.h"

#include <optional>

#include "base/log_line.h"

namespace ovela {
namespace {

std::optional<HistoryKind> historyKindOf(MomentKind kind) {
  switch (kind) {
    case MomentKind::eye:
      return HistoryKind::eye;
    case MomentKind::mindful:
      return HistoryKind::mindful;
    case MomentKind::tears:
      return HistoryKind::tears;
    case MomentKind::nap:
    case MomentKind::countdown:
      break;
  }
  return std::nullopt;
}

}  // namespace

void HistoryHooks::fellDue(MomentKind kind, WallTime at) {
  if (auto k = historyKindOf(kind)) {
    note(history_.outcome(*k, HistoryOutcome::due, at, HistoryVia::host));
  }
}

void HistoryHooks::pressed(MomentKind kind, WallTime at, std::string_view key) {
  const auto k = historyKindOf(kind);
  if (!k) return;
  std::optional<HistoryOutcome> outcome;
  // A tear dose cannot be postponed in the history: "later" leaves `outcome` empty, and nothing is
  // recorded, as for an unknown key.
  if (*k == HistoryKind::tears) {
    if (key == "done") outcome = HistoryOutcome::done;
  } else if (key == "done") {
    outcome = HistoryOutcome::completed;
  } else if (key == "later") {
    outcome = HistoryOutcome::postponed;
  }
  if (outcome) note(history_.outcome(*k, *outcome, at, HistoryVia::notice));
}

void HistoryHooks::restedThrough(MomentKind kind, WallTime at) {
  if (auto k = historyKindOf(kind)) {
    note(history_.outcome(*k, HistoryOutcome::natural, at, HistoryVia::away));
  }
}

void HistoryHooks::note(const Status& status) {
  // The exchange sets the flag and yields its old value: fail, fail, succeed, fail logs twice, at
  // the first and the last.
  if (status) {
    failing_ = false;
  } else if (!std::exchange(failing_, true)) {
    logDiagnostic("history: " + status.error().message);
  }
}

}  // namespace ovela
