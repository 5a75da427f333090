// The reminders the host announces: it keeps the page's last document of
// moments (reminder_document.h) and fires each moment at its wall-clock time,
// with one alarm set for the earliest one pending:
// - a `due` event {"kind","at"} goes to the live page (reminder_pages.h);
// - unless the document says notify:false, or the live page is in front of
//   the user, a notice is shown (eye and mindful with "done" and "later",
//   tears with "done", staying until handled; nap and countdown without
//   buttons).
// The history of breaks (reminder_history.h) hears of each eye break and
// mindful pause that falls due, each button pressed on a notice, and each
// break an absence counted as.
// A press on a notice takes it back and then:
// - a button, with a page connected: an `action` event {"kind","action"}
//   to the live page;
//   with none, the host goes on alone: eye and mindful come again a period
//   after "done" and a postponement after "later", tears are done;
// - the notice itself: the page opened anew for the kind (`openPage` with
//   the kind), since no page can raise its own tab and the browser brings
//   the tab it opens to the front; the new page takes the schedule over.
//   Only when no browser starts, an `open` event {"kind"} to the live page.
// While the user must not be disturbed (setQuiet) and the document holds
// breaks (its holdBreaks), an eye break or mindful pause that falls due
// sends no `due` and shows no notice: it is held, and when the quiet ends
// each held kind comes once (its `due` and its notice), unless time that
// counted as a break passed meanwhile (userBack), which drops it. A tear
// dose, a nap's and a countdown's end still come, the tear dose's notice
// without sound.
// Eye breaks and mindful pauses keep to the spans the page allows them
// (allowed_spans.h): a time outside them, the page's own or the host's when
// it goes on alone, moves to the next allowed time, and one past the last
// span drops the moment until the page sends another document.
// A new document replaces the old whole; a moment of the same kind and time
// as one already fired stays fired, and a notice whose kind is gone or has
// another time is taken back (the page has handled it itself), as is every
// notice when the new document turns notifications off.
//
// held() tells what the host holds now, for a page that takes the schedule
// over: {"moments":[{"kind":"eye","at":MS},...]}, the time each kind falls
// due next, or fell due and waits (at or before now).
//
// replace() and held() may be called from any thread; everything else runs
// on the service's context, where the notifier's callbacks run too.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reminders/notifications.h"
#include "reminders/reminder_document.h"
#include "reminders/reminder_history.h"
#include "reminders/reminder_pages.h"
#include "reminders/wall_clock_alarm.h"

namespace ovela {

class ReminderService {
 public:
  using Now = std::function<WallTime()>;
  // Opens the page in the browser, for a kind's reminder ("eye") or plainly
  // (""); false when no browser could be started.
  using OpenPage = std::function<bool(std::string_view kind)>;

  // `notifier` may be null (no desktop notifications) and must outlive the
  // service, as must `pages`. `now` is the clock moments are fired by.
  ReminderService(boost::asio::io_context& io, ReminderPages& pages, Notifications* notifier,
                  OpenPage openPage, Now now = wallNow);
  ReminderService(const ReminderService&) = delete;
  ReminderService& operator=(const ReminderService&) = delete;

  // The desktop's notifier, once it has answered (null: none); on the
  // service's context, or before it runs. It must outlive the service.
  void useNotifier(Notifications* notifier) { notifier_ = notifier; }
  // The history of breaks (null: none kept), before the context runs. It
  // must outlive the service.
  void useHistory(ReminderHistory* history) { history_ = history; }

  // The service's clock, by which documents are read.
  WallTime now() const { return now_(); }

  // Takes `document` in place of the current one, on the service's context,
  // in the order of the calls.
  void replace(ReminderDocument document);

  // Fires every pending moment whose time has come by the service's clock
  // and sets the alarm for the next: what the alarm runs.
  void fireDue();

  // The user is away: an eye break or mindful pause that falls due shows no
  // notice but is held until the return.
  void userAway();
  // The user is back. An absence that counts as a break drops the held
  // notices (and, with no page connected, starts the breaks' periods
  // again); a shorter one shows them now.
  void userBack(bool countsAsBreak);

  // The user must not be disturbed now (true), or may be again (false).
  void setQuiet(bool quiet);

  // When the alarm is set for, if it is.
  std::optional<WallTime> nextAlarm() const;

  // The moments held now, as a JSON document (above).
  std::string held() const;

 private:
  struct Entry {
    Moment moment;
    bool fired = false;
    // Past the last allowed span: dropped.
    bool unscheduled = false;
  };
  struct Shown {
    MomentKind kind;
    WallTime at;
  };

  void apply(ReminderDocument document);
  void fire(Entry& entry);
  // What a break that is not held does when it falls due.
  void announce(const Moment& moment);
  bool holding() const { return quiet_ && holdBreaks_; }
  void releaseQuietHold();
  void show(const Moment& moment);
  void notifyOf(const Moment& moment);
  void onPress(MomentKind kind, WallTime at, std::string_view key);
  void goOnAlone(MomentKind kind, WallTime at, std::string_view key);
  void recordRest();
  // Sets a recurring moment's time to `at`, or to the next allowed one.
  void reschedule(Entry& entry, WallTime at);
  void dropUnscheduled();
  void schedule();
  Entry* find(MomentKind kind);

  boost::asio::io_context& io_;
  ReminderPages& pages_;
  Notifications* notifier_;
  ReminderHistory* history_ = nullptr;
  OpenPage openPage_;
  Now now_;
  WallClockAlarm alarm_;
  std::optional<WallTime> alarmAt_;
  bool notify_ = true;
  std::vector<Entry> moments_;
  std::vector<Shown> shown_;
  bool away_ = false;
  // Breaks that fell due while the user was away.
  std::vector<Shown> held_;
  bool quiet_ = false;
  bool holdBreaks_ = true;
  // Breaks that fell due while the user must not be disturbed.
  std::vector<Shown> quietHeld_;
  // What held() answers, written on the context at every change.
  mutable std::mutex heldMutex_;
  std::string heldText_ = "{\"moments\":[]}";
};

}  // namespace ovela
