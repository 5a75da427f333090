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
  PresenceEvents events;
  // When the absence began, for `back`: the monitor tells only its length.
  auto began = std::make_shared<WallTime>();
  events.away = [&pages, began](const Absence& absence) {
    *began = absence.since;
    pages.away(AwayNotice{*began, std::string{reasonName(absence.reason)}});
  };
  events.back = [&pages, began](const Return& back) {
    pages.back(AwayNotice{*began, std::string{reasonName(back.reasons.strongest())}}, back.awayFor,
               back.rested);
  };
  // The breaks' notices wait only while the screen cannot be seen.
  events.hidden = [&reminders] { reminders.userAway(); };
  events.shown = [&reminders](bool rested) { reminders.userBack(rested); };
  events.ready = [&pages](const PresenceSources& sources) {
    pages.setIdleSource(sources.idle == "none" ? "" : sources.idle);
    pages.setRestDetected(sources.tellsHidden());
  };
  return PresenceMonitor::start(io, std::move(options), std::move(events));
}

}  // namespace ovela
