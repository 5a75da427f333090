// Whether the user must not be disturbed, told to the pages and the
// reminders: every change goes to every page as `dnd` and into the hellos,
// and the reminders hold the breaks while it is on (as far as the page's
// document lets them, reminder_service.h). At its end the pages hear `dnd`
// before the `due` of a break it held.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "pages/page_events.h"
#include "quiet/quiet_monitor.h"
#include "reminders/reminder_service.h"

namespace ovela {

// Runs on `io`, the reminders' context; `pages` and `reminders` must
// outlive the monitor.
std::unique_ptr<QuietMonitor> watchQuiet(boost::asio::io_context& io, PageEvents& pages,
                                         ReminderService& reminders);

}  // namespace ovela
