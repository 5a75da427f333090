#include "history/break_history.h"

#include <utility>

#include "history/day_summaries.h"
#include "history/local_days.h"
#include "history/outcome_report.h"

namespace ovela {
namespace {

using Type = HistoryEvent::Type;

HistoryEvent mark(Type type, WallTime at, bool flag) {
  HistoryEvent event;
  event.type = type;
  event.at = at;
  event.flag = flag;
  return event;
}

std::tuple<HistoryKind, bool, std::int64_t> keyOf(const HistoryEvent& event) {
  return {event.kind, event.outcome == HistoryOutcome::due, event.at.time_since_epoch().count()};
}

}  // namespace

struct BreakHistory::Queued {
  HistoryEvent event;
  bool flush = true;
  bool done = false;
  Status status;
};

Result<std::unique_ptr<BreakHistory>> BreakHistory::open(const std::string& folder, Clock now) {
  const WallTime start = now();
  HistoryReadBack read;
  auto file = HistoryFile::open(folder, localDaysStart(start, kHistoryDays), read);
  if (!file) return std::unexpected(file.error());
  std::string skipped;
  if (read.unreadable != 0) {
    skipped = "skipped " + std::to_string(read.unreadable) + " line" +
              (read.unreadable == 1 ? "" : "s") + " of " + (*file)->path() +
              " that could not be read";
  }
  std::unique_ptr<BreakHistory> history{
      new BreakHistory{std::move(*file), std::move(read.events), std::move(now)}};
  history->skipped_ = std::move(skipped);
  // The start is written but not flushed: a disk flush (half a millisecond,
  // far more on a slow disk) would hold up the host's ready line, and the
  // next record's flush, which comes within the start-up (the idle
  // source's), takes the start down with it. A crash before it loses a
  // start that nothing follows.
  if (auto recorded = history->record(mark(Type::start, {}, false), false); !recorded) {
    return std::unexpected(recorded.error());
  }
  return history;
}

BreakHistory::BreakHistory(std::unique_ptr<HistoryFile> file, std::vector<HistoryEvent> events,
                           Clock now)
    : file_(std::move(file)), now_(std::move(now)), events_(std::move(events)) {
  currentRun_ = events_.size();
  const WallTime opened = now_();
  countDate_ = localDateNumber(opened);
  // No report and no record of the host's can name a moment further back.
  const WallTime reach = opened - kOutcomeReach - std::chrono::hours{24};
  for (const auto& event : events_) {
    if (event.type == HistoryEvent::Type::outcome && event.at >= reach) seen_.insert(keyOf(event));
    if (localDateNumber(event.t) == countDate_) ++countToday_;
  }
}

Status BreakHistory::outcome(HistoryKind kind, HistoryOutcome outcome, WallTime at,
                             HistoryVia via) {
  HistoryEvent event;
  event.kind = kind;
  event.outcome = outcome;
  event.at = at;
  event.via = via;
  return record(event);
}

Status BreakHistory::watching(bool idle) { return record(mark(Type::watch, {}, idle)); }
Status BreakHistory::away(WallTime since) { return record(mark(Type::away, since, false)); }
Status BreakHistory::back(bool rested) { return record(mark(Type::back, {}, rested)); }
Status BreakHistory::stop() { return record(mark(Type::stop, {}, false)); }

Status BreakHistory::record(HistoryEvent event, bool flush) {
  event.t = now_();
  const int date = localDateNumber(event.t);
  std::unique_lock lock{mutex_};
  const bool isOutcome = event.type == HistoryEvent::Type::outcome;
  if (isOutcome && seen_.contains(keyOf(event))) return {};
  if (date != countDate_) {
    countDate_ = date;
    countToday_ = 0;
  }
  if (countToday_ >= kMaxEventsPerDay) {
    return std::unexpected(
        Error{"more than " + std::to_string(kMaxEventsPerDay) + " events today", nullptr});
  }
  ++countToday_;
  if (isOutcome) seen_.insert(keyOf(event));
  Queued mine{event, flush, false, {}};
  queue_.push_back(&mine);
  writeBatches(lock, mine.done);
  return mine.status;
}

// The caller's record is in the queue: it waits while another caller
// writes a batch, and writes the next batch itself when none does, until
// its own record is written.
void BreakHistory::writeBatches(std::unique_lock<std::mutex>& lock, const bool& done) {
  while (!done) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    auto batch = std::exchange(queue_, {});
    lock.unlock();
    std::string lines;
    bool flush = false;
    for (const Queued* queued : batch) {
      lines += historyLine(queued->event);
      flush = flush || queued->flush;
    }
    Status status = file_->append(lines, flush);
    lock.lock();
    writing_ = false;
    for (Queued* queued : batch) {
      queued->status = status;
      if (status) {
        events_.push_back(queued->event);
      } else if (queued->event.type == HistoryEvent::Type::outcome) {
        seen_.erase(keyOf(queued->event));
      }
      queued->done = true;
    }
    written_.notify_all();
  }
}

std::string BreakHistory::days(int count) const {
  const WallTime now = now_();
  const LocalDays days = localDaysEndingAt(now, count);
  std::lock_guard lock{mutex_};
  return summarizeDays(events_, currentRun_, now, days);
}

}  // namespace ovela
