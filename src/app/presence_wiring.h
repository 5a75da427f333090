// Where the user is, told to the pages and the reminders: `away` and `back`
// go to every page and the hellos tell it, the idle source's name goes into
// the hellos once the sources have answered, and the breaks' notices wait
// while the user is away. An absence counts as a break when it lasted the
// away threshold, or the screen was locked or the machine asleep, whatever
// the length. The threshold is $OVELA_AWAY_THRESHOLD_MS's when it is set.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "pages/page_events.h"
#include "presence/presence_monitor.h"
#include "reminders/reminder_service.h"

namespace ovela {

// Runs on `io`, the reminders' context; `pages` and `reminders` must
// outlive the monitor.
std::unique_ptr<PresenceMonitor> watchPresence(boost::asio::io_context& io, PageEvents& pages,
                                               ReminderService& reminders);

}  // namespace ovela
