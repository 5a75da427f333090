/*
 * Adds the recorded events up into one total per day and writes those as the JSON answer.
 * summarizeDays hands the events in order to a Tally, then calls end to close a span still open,
 * and only then asks for the JSON. Outcomes are counted directly, while time at the screen is kept
 * as an open span that reaches the totals through addScreen once it closes or a break cuts it.
 */
#include "history/day_summaries.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace ovela {
namespace {

using Type = HistoryEvent::Type;

struct Day {
  int eyeCompleted = 0, eyePostponed = 0, eyeNatural = 0, eyeDue = 0;
  int mindfulCompleted = 0, mindfulPostponed = 0;
  int tearsDone = 0;
  std::int64_t screenMs = 0, longestMs = 0;
  bool withIdle = false, withoutIdle = false;
};

void count(Day& day, const HistoryEvent& event) {
  const auto outcome = event.outcome;
  switch (event.kind) {
    case HistoryKind::eye:
      if (outcome == HistoryOutcome::completed) ++day.eyeCompleted;
      if (outcome == HistoryOutcome::postponed) ++day.eyePostponed;
      if (outcome == HistoryOutcome::natural) ++day.eyeNatural;
      if (outcome == HistoryOutcome::due) ++day.eyeDue;
      break;
    case HistoryKind::mindful:
      if (outcome == HistoryOutcome::completed) ++day.mindfulCompleted;
      if (outcome == HistoryOutcome::postponed) ++day.mindfulPostponed;
      break;
    case HistoryKind::tears:
      if (outcome == HistoryOutcome::done) ++day.tearsDone;
      break;
  }
}

bool isBreak(const HistoryEvent& event) {
  return event.type == Type::outcome && event.kind == HistoryKind::eye &&
         (event.outcome == HistoryOutcome::completed || event.outcome == HistoryOutcome::natural);
}

// Walks the events once, in their order, keeping the run's state.
class Tally {
 public:
  explicit Tally(const LocalDays& days) : days_(days), summary_(days.dates.size()) {}

  void take(const HistoryEvent& event) {
    switch (event.type) {
      case Type::start:
        // The run before ended without a stop: at its last record.
        if (inRun_) closeSpan(lastT_);
        inRun_ = true;
        // What the last run knew does not carry over: until this run's own watch, idle_ is empty
        // and not even a back opens a span.
        idle_ = std::nullopt;
        away_ = false;
        stretch_ = 0;
        break;
      case Type::watch:
        idle_ = event.flag;
        latestIdle_ = event.flag;
        mark(event.t);
        if (event.flag && !away_ && !from_) from_ = event.t;
        break;
      case Type::away:
        away_ = true;
        // The absence may have begun before it was recorded, so the span ends back then: open from
        // 10:00, with an away recorded at 10:30 since 10:25, it adds 25 minutes. A beginning
        // before the span's start adds nothing.
        closeSpan(std::min(event.at, event.t));
        break;
      case Type::back:
        away_ = false;
        if (event.flag) cutStretch(event.t);
        if (idle_.value_or(false) && !from_) from_ = event.t;
        break;
      case Type::stop:
        closeSpan(event.t);
        inRun_ = false;
        break;
      case Type::outcome:
        // A break outside the asked days is not counted, yet it still cuts the stretch at the time
        // it was recorded.
        if (auto day = days_.dayOf(std::min(event.at, event.t))) count(summary_[*day], event);
        mark(event.t);
        if (isBreak(event)) cutStretch(event.t);
        break;
    }
    // Set after the switch, so that a start still finds the previous record's time here.
    lastT_ = event.t;
  }

  // The end of the events: the current run's open time lasts until now,
  // one that ended without a stop until its last record.
  void end(bool currentRunOpen, WallTime now) { closeSpan(currentRunOpen ? now : lastT_); }

  std::string json() const {
    std::string text = "{\"days\":[";
    for (std::size_t i = 0; i < summary_.size(); ++i) {
      const Day& d = summary_[i];
      if (i != 0) text += ',';
      // An empty latestIdle_ does not equal false: with no watch among the events, a day shows 0
      // and not null.
      const bool unknown = !d.withIdle && (d.withoutIdle || latestIdle_ == false);
      auto n = [](std::int64_t v) { return std::to_string(v); };
      text += "{\"date\":\"" + days_.dates[i] + "\",\"eye\":{\"completed\":" + n(d.eyeCompleted) +
              ",\"postponed\":" + n(d.eyePostponed) + ",\"natural\":" + n(d.eyeNatural) +
              ",\"due\":" + n(d.eyeDue) + "},\"mindful\":{\"completed\":" + n(d.mindfulCompleted) +
              ",\"postponed\":" + n(d.mindfulPostponed) +
              "},\"tears\":{\"done\":" + n(d.tearsDone) +
              "},\"screenMs\":" + (unknown ? "null" : n(d.screenMs)) +
              ",\"longestMs\":" + (unknown ? "null" : n(d.longestMs)) + "}";
    }
    text += "]}";
    return text;
  }

 private:
  // Whether the run's day could tell screen time.
  void mark(WallTime t) {
    if (!idle_) return;
    if (auto day = days_.dayOf(t))
      (*idle_ ? summary_[*day].withIdle : summary_[*day].withoutIdle) = true;
  }

  void closeSpan(WallTime to) {
    if (!from_) return;
    addScreen(*from_, to);
    from_.reset();
  }

  // Ends the stretch but not the span: the time so far is added and the span goes on from `at`.
  // Open from 10:00, with a break at 10:20 and an absence from 10:50, the day gets 50 minutes of
  // screen time and a longest stretch of 30.
  void cutStretch(WallTime at) {
    if (from_ && at > *from_) {
      addScreen(*from_, at);
      from_ = at;
    }
    stretch_ = 0;
  }

  // [from, to) at the screen, split at each day's start.
  void addScreen(WallTime from, WallTime to) {
    const auto& starts = days_.starts;
    if (to <= from || starts.empty()) return;
    // The last entry of starts is the end of the last day, not a day of its own. Clipping to it
    // keeps dayOf from coming back empty and starts[day + 1] in range.
    from = std::max(from, starts.front());
    to = std::min(to, starts.back());
    while (from < to) {
      const std::size_t day = *days_.dayOf(from);
      const WallTime pieceEnd = std::min(to, starts[day + 1]);
      // A span from 23:50 to 00:20 makes two pieces: 10 minutes on top of the stretch so far, then
      // 20 that begin a new one.
      if (day != stretchDay_) {
        stretch_ = 0;
        stretchDay_ = day;
      }
      const std::int64_t piece = (pieceEnd - from).count();
      stretch_ += piece;
      Day& d = summary_[day];
      d.screenMs += piece;
      d.withIdle = true;
      d.longestMs = std::max(d.longestMs, stretch_);
      from = pieceEnd;
    }
  }

  const LocalDays& days_;
  std::vector<Day> summary_;
  bool inRun_ = false;
  // Whether the run has an idle source, once it knows.
  std::optional<bool> idle_;
  std::optional<bool> latestIdle_;
  bool away_ = false;
  // The start of the time at the screen now, while the user is there.
  std::optional<WallTime> from_;
  WallTime lastT_{};
  std::int64_t stretch_ = 0;
  std::size_t stretchDay_ = static_cast<std::size_t>(-1);
};

}  // namespace

std::string summarizeDays(std::span<const HistoryEvent> events, std::size_t currentRun,
                          WallTime now, const LocalDays& days) {
  Tally tally{days};
  for (const auto& event : events) tally.take(event);
  tally.end(currentRun < events.size(), now);
  return tally.json();
}

}  // namespace ovela
