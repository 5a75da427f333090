// Where the user is, told to the pages and the reminders: `away` and `back`
// go to every page and the hellos tell it, the idle source's name and
// whether a screen that cannot be seen is told go into the hellos once the
// sources have answered, and the breaks' notices wait while the screen
// cannot be seen (blank, locked, asleep); input idleness holds nothing.
// That time counts as a break by the monitor's one rule (any lock or sleep,
// a blank screen for the away threshold), which `back` passes on to the
// pages. The threshold is $OVELA_AWAY_THRESHOLD_MS's when it is set.
// The history of breaks, when one is kept, hears whether there is an idle
// source, and each absence's start and the return from it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "app/history_wiring.h"
#include "pages/page_events.h"
#include "presence/presence_monitor.h"
#include "reminders/reminder_service.h"

namespace ovela {

// Runs on `io`, the reminders' context; `pages`, `reminders` and
// `history` (null: none) must outlive the monitor.
std::unique_ptr<PresenceMonitor> watchPresence(boost::asio::io_context& io, PageEvents& pages,
                                               ReminderService& reminders,
                                               HistoryHooks* history = nullptr);

}  // namespace ovela
