#include "app/presence_wiring.h"

#include <chrono>
#include <string>

#include "base/log_line.h"

namespace ovela {

std::unique_ptr<PresenceMonitor> watchPresence(boost::asio::io_context& io, PageEvents& pages,
                                               ReminderService& reminders) {
  PresenceOptions options;
  if (auto threshold = awayThresholdFromEnvironment()) {
    options.awayThreshold = *threshold;
  } else {
    logDiagnostic(threshold.error().message);
  }
  const auto threshold = options.awayThreshold;

  PresenceEvents events;
  // When the absence began, for `back`: the monitor tells only its length.
  auto began = std::make_shared<WallTime>();
  events.away = [&pages, &reminders, began](const Absence& absence) {
    *began = absence.since;
    pages.away(AwayNotice{*began, std::string{reasonName(absence.began)}});
    reminders.userAway();
  };
  events.back = [&pages, &reminders, began, threshold](std::chrono::milliseconds awayFor,
                                                       AbsenceReasons reasons) {
    const std::string reason{reasons.sleep ? "sleep" : reasons.lock ? "lock" : "idle"};
    pages.back(AwayNotice{*began, reason}, awayFor);
    reminders.userBack(reasons.lock || reasons.sleep || awayFor >= threshold);
  };
  events.ready = [&pages](std::string_view idleSource) {
    pages.setIdleSource(idleSource == "none" ? "" : idleSource);
  };
  return PresenceMonitor::start(io, std::move(options), std::move(events));
}

}  // namespace ovela
