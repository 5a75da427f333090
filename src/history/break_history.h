// The history of breaks: what the host and the page record of each break
// (history_event.h), kept in the state folder's history file
// (history_file.h) and told by day (day_summaries.h).
//
// Each record returns once its line is on disk, so that the answer or the
// event that follows it tells of a durable record. Records that arrive
// together are written and flushed as one batch: a caller waits for the
// batch being written and then for its own, however many callers write at
// once.
//
// Each (kind, at) has one outcome, the first recorded: a notice's press
// that the host records and the page's own report of the same moment are
// one event. Each moment falls due once. At most kMaxEventsPerDay events
// are recorded in a local day; more are refused.
//
// Every function may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "history/history_event.h"
#include "history/history_file.h"

namespace ovela {

// A year of days: what GET "/api/history" may ask for, and what is kept.
inline constexpr int kHistoryDays = 366;
// Twenty times a busy user's day.
inline constexpr int kMaxEventsPerDay = 2000;

class BreakHistory {
 public:
  using Clock = std::function<WallTime()>;

  // Opens `folder`'s history file, keeping the events of the kHistoryDays
  // local days that end today, and records this host's start (written, and
  // on disk with the next record). Lines that
  // could not be read are skipped, and skipped() says so.
  static Result<std::unique_ptr<BreakHistory>> open(const std::string& folder, Clock now = wallNow);
  BreakHistory(const BreakHistory&) = delete;
  BreakHistory& operator=(const BreakHistory&) = delete;

  // A break's outcome (completed, postponed, natural, done), or a moment
  // that fell due (due). One already recorded for the same (kind, at) is
  // not recorded again, and is no error.
  Status outcome(HistoryKind kind, HistoryOutcome outcome, WallTime at, HistoryVia via);
  // Whether this host can tell input idleness, once it knows.
  Status watching(bool idle);
  // The user is away since `since`; back, the absence counted as a break
  // (`rested`) or not.
  Status away(WallTime since);
  Status back(bool rested);
  // The host ends normally.
  Status stop();

  // {"days":[...]} for the `count` local days that end today.
  std::string days(int count) const;

  WallTime now() const { return now_(); }

  // "skipped 2 lines of <path> that could not be read", or empty: for the
  // log, once the host has said where it runs.
  const std::string& skipped() const { return skipped_; }

 private:
  struct Queued;
  BreakHistory(std::unique_ptr<HistoryFile> file, std::vector<HistoryEvent> events, Clock now);
  // Returns once the line is written and, with `flush`, on disk.
  Status record(HistoryEvent event, bool flush = true);
  void writeBatches(std::unique_lock<std::mutex>& lock, const bool& done);

  std::unique_ptr<HistoryFile> file_;
  Clock now_;
  mutable std::mutex mutex_;
  std::condition_variable written_;
  // On disk, in the file's order.
  std::vector<HistoryEvent> events_;
  // The index of this host's start in events_.
  std::size_t currentRun_;
  // Waiting for the batch being written.
  std::vector<Queued*> queue_;
  bool writing_ = false;
  // (kind, due, at) of every outcome recorded or being written.
  std::set<std::tuple<HistoryKind, bool, std::int64_t>> seen_;
  std::string skipped_;
  int countDate_ = 0;
  int countToday_ = 0;
};

}  // namespace ovela
