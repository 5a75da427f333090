#include "app/quiet_wiring.h"

#include <string>

namespace ovela {

std::unique_ptr<QuietMonitor> watchQuiet(boost::asio::io_context& io, PageEvents& pages,
                                         ReminderService& reminders) {
  QuietMonitorEvents events;
  events.changed = [&pages, &reminders](const QuietState& state) {
    // The pages hear first that the quiet is over, then the breaks it held.
    pages.dnd(DndNotice{state.on, state.on ? std::string{quietReasonName(state.reason)} : "",
                        state.watched});
    reminders.setQuiet(state.on);
  };
  return QuietMonitor::start(io, desktopQuietSources(), std::move(events));
}

}  // namespace ovela
