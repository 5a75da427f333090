#include "app/quiet_wiring.h"

#include <string>

namespace ovela {

std::unique_ptr<QuietMonitor> watchQuiet(boost::asio::io_context& io, PageEvents& pages,
                                         ReminderService& reminders) {
  QuietMonitorEvents events;
  events.changed = [&pages, &reminders](const QuietState& state) {
    reminders.setQuiet(state.on);
    pages.dnd(DndNotice{state.on, state.on ? std::string{quietReasonName(state.reason)} : "",
                        state.watched});
  };
  return QuietMonitor::start(io, desktopQuietSources(), std::move(events));
}

}  // namespace ovela
