#include "reminders/reminder_service.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "base/log_line.h"

namespace ovela {
namespace {

Notice noticeOf(const Moment& moment) {
  Notice notice;
  notice.kind = std::string{kindName(moment.kind)};
  notice.title = moment.title;
  notice.body = moment.body;
  if (!moment.doneLabel.empty()) notice.actions.push_back({"done", moment.doneLabel});
  if (!moment.laterLabel.empty()) notice.actions.push_back({"later", moment.laterLabel});
  return notice;
}

}  // namespace

ReminderService::ReminderService(boost::asio::io_context& io, ReminderPages& pages,
                                 Notifications* notifier, OpenPage openPage, Now now)
    : io_(io),
      pages_(pages),
      notifier_(notifier),
      openPage_(std::move(openPage)),
      now_(std::move(now)),
      alarm_(io) {}

void ReminderService::replace(ReminderDocument document) {
  boost::asio::post(
      io_, [this, document = std::move(document)]() mutable { apply(std::move(document)); });
}

void ReminderService::apply(ReminderDocument document) {
  std::vector<Entry> next;
  for (auto& moment : document.moments) {
    if (moment.allowed) {
      auto allowed = nextAllowedTime(*moment.allowed, moment.at, moment.period);
      if (!allowed) continue;
      moment.at = *allowed;
    }
    // The page sends its whole schedule again on every change: a moment it
    // still holds as it was must not be announced twice.
    const Entry* old = find(moment.kind);
    const bool fired = old && old->fired && old->moment.at == moment.at;
    next.push_back({std::move(moment), fired});
  }
  moments_ = std::move(next);
  notify_ = document.notify;
  holdBreaks_ = document.holdBreaks;
  std::erase_if(shown_, [this](const Shown& shown) {
    const Entry* entry = find(shown.kind);
    if (notify_ && entry && entry->moment.at == shown.at) return false;
    if (notifier_) notifier_->withdraw(kindName(shown.kind));
    return true;
  });
  // The user turned the hold off: what it held comes now.
  if (!holding()) releaseQuietHold();
  fireDue();
}

void ReminderService::fireDue() {
  const WallTime now = now_();
  std::vector<Entry*> due;
  for (auto& entry : moments_) {
    if (!entry.fired && entry.moment.at <= now) due.push_back(&entry);
  }
  std::sort(due.begin(), due.end(),
            [](const Entry* a, const Entry* b) { return a->moment.at < b->moment.at; });
  for (Entry* entry : due) fire(*entry);
  schedule();
}

void ReminderService::fire(Entry& entry) {
  entry.fired = true;
  const Moment& moment = entry.moment;
  if (history_ && isRecurring(moment.kind)) history_->fellDue(moment.kind, moment.at);
  if (holding() && isRecurring(moment.kind)) {
    quietHeld_.push_back({moment.kind, moment.at});
    return;
  }
  announce(moment);
}

void ReminderService::announce(const Moment& moment) {
  pages_.due(moment.kind, moment.at);
  // A break that falls due while the user is away waits for the return,
  // when the absence may turn out to have been the break itself.
  if (away_ && isRecurring(moment.kind)) {
    held_.push_back({moment.kind, moment.at});
    return;
  }
  notifyOf(moment);
}

void ReminderService::notifyOf(const Moment& moment) {
  // Only the live page reminds the user itself; one that stepped back may
  // be the one in front, and it shows nothing.
  if (notify_ && notifier_ && !pages_.liveInFront()) show(moment);
}

void ReminderService::userAway() { away_ = true; }

void ReminderService::setQuiet(bool quiet) {
  if (quiet == quiet_) return;
  quiet_ = quiet;
  if (!quiet) releaseQuietHold();
}

// Each held kind once, as it would have come at its time, unless the page
// has moved it since (a new document) or a break in between dropped it.
void ReminderService::releaseQuietHold() {
  for (const Shown& held : std::exchange(quietHeld_, {})) {
    const Entry* entry = find(held.kind);
    if (entry && entry->fired && entry->moment.at == held.at) announce(entry->moment);
  }
}

void ReminderService::userBack(bool countsAsBreak) {
  away_ = false;
  // Time that counted as a break was the break the quiet held.
  if (countsAsBreak) quietHeld_.clear();
  const auto held = std::exchange(held_, {});
  if (countsAsBreak && history_) recordRest();
  if (!countsAsBreak) {
    for (const Shown& moment : held) {
      const Entry* entry = find(moment.kind);
      if (entry && entry->fired && entry->moment.at == moment.at) notifyOf(entry->moment);
    }
    return;
  }
  // The time away was the break: with a page connected, the page starts its
  // countdowns again and sends them; without one, the host does.
  if (pages_.anyConnected()) return;
  const WallTime now = now_();
  for (auto& entry : moments_) {
    if (isRecurring(entry.moment.kind)) reschedule(entry, now + entry.moment.period);
  }
  dropUnscheduled();
  schedule();
}

// The breaks the absence took the place of: each one due, or pending
// within a period (not one that a pause or working hours hold off).
void ReminderService::recordRest() {
  const WallTime now = now_();
  for (const auto& entry : moments_) {
    const Moment& moment = entry.moment;
    if (isRecurring(moment.kind) && moment.at <= now + moment.period) {
      history_->restedThrough(moment.kind, moment.at);
    }
  }
}

void ReminderService::show(const Moment& moment) {
  const MomentKind kind = moment.kind;
  const WallTime at = moment.at;
  Notice notice = noticeOf(moment);
  // The user set the dose's reminder, so it comes, but quietly.
  notice.silent = holding() && kind == MomentKind::tears;
  notifier_->show(notice, [this, kind, at](std::string_view key) { onPress(kind, at, key); });
  std::erase_if(shown_, [kind](const Shown& shown) { return shown.kind == kind; });
  shown_.push_back({kind, at});
}

void ReminderService::onPress(MomentKind kind, WallTime at, std::string_view key) {
  // A press on a notice that was taken back meanwhile is one the page has
  // already handled.
  auto shown = std::find_if(shown_.begin(), shown_.end(),
                            [&](const Shown& s) { return s.kind == kind && s.at == at; });
  if (shown == shown_.end()) return;
  shown_.erase(shown);
  if (notifier_) notifier_->withdraw(kindName(kind));
  const bool pageConnected = pages_.anyConnected();
  if (key == "default") {
    // No page can raise its own tab, and the browser brings a tab it opens
    // to the front: the page opened anew takes the routine over.
    if (openPage_ && openPage_(kindName(kind))) return;
    if (pageConnected) pages_.open(kind);
    return;
  }
  if (key != "done" && key != "later") return;
  if (history_) history_->pressed(kind, at, key);
  if (pageConnected) {
    pages_.action(kind, key);
    return;
  }
  goOnAlone(kind, at, key);
}

// With no page to hand the press to, the host does what the page's button
// would have done to the schedule.
void ReminderService::goOnAlone(MomentKind kind, WallTime at, std::string_view key) {
  Entry* entry = find(kind);
  if (!entry || entry->moment.at != at) return;
  if (isRecurring(kind)) {
    reschedule(*entry, now_() + (key == "done" ? entry->moment.period : entry->moment.postpone));
    dropUnscheduled();
  } else if (kind == MomentKind::tears && key == "done") {
    std::erase_if(moments_, [kind](const Entry& e) { return e.moment.kind == kind; });
  }
  schedule();
}

void ReminderService::reschedule(Entry& entry, WallTime at) {
  entry.fired = false;
  entry.moment.at = at;
  if (!entry.moment.allowed) return;
  auto allowed = nextAllowedTime(*entry.moment.allowed, at, entry.moment.period);
  if (allowed) {
    entry.moment.at = *allowed;
  } else {
    entry.unscheduled = true;
  }
}

void ReminderService::dropUnscheduled() {
  std::erase_if(moments_, [](const Entry& entry) { return entry.unscheduled; });
}

void ReminderService::schedule() {
  std::string text = "{\"moments\":[";
  for (const auto& entry : moments_) {
    if (text.back() != '[') text += ',';
    text += "{\"kind\":\"" + std::string{kindName(entry.moment.kind)} +
            "\",\"at\":" + std::to_string(entry.moment.at.time_since_epoch().count()) + "}";
  }
  text += "]}";
  {
    std::lock_guard lock{heldMutex_};
    heldText_ = std::move(text);
  }
  std::optional<WallTime> next;
  for (const auto& entry : moments_) {
    if (!entry.fired && (!next || entry.moment.at < *next)) next = entry.moment.at;
  }
  if (next == alarmAt_) return;
  alarmAt_ = next;
  if (!next) return alarm_.cancel();
  if (auto set = alarm_.set(*next,
                            [this] {
                              alarmAt_.reset();
                              fireDue();
                            });
      !set) {
    alarmAt_.reset();
    logDiagnostic("reminders: " + set.error().message + "; the host announces nothing");
  }
}

std::optional<WallTime> ReminderService::nextAlarm() const { return alarmAt_; }

std::string ReminderService::held() const {
  std::lock_guard lock{heldMutex_};
  return heldText_;
}

ReminderService::Entry* ReminderService::find(MomentKind kind) {
  for (auto& entry : moments_) {
    if (entry.moment.kind == kind) return &entry;
  }
  return nullptr;
}

}  // namespace ovela
