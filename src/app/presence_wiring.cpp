#include "app/presence_wiring.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/log_line.h"

namespace ovela {

std::unique_ptr<PresenceMonitor> watchPresence(boost::asio::io_context& io, PageEvents& pages,
                                               ReminderService& reminders, HistoryHooks* history) {
  PresenceOptions options;
  if (auto threshold = awayThresholdFromEnvironment()) {
    options.awayThreshold = *threshold;
  } else {
    logDiagnostic(threshold.error().message);
  }
  PresenceEvents events;
  // When the absence began, for `back`: the monitor tells only its length.
  auto began = std::make_shared<WallTime>();
  // An absence is told again when its strongest reason changes: the
  // history records it once.
  auto recorded = std::make_shared<bool>(false);
  events.away = [&pages, began, history, recorded](const Absence& absence) {
    if (history && !std::exchange(*recorded, true)) history->away(absence.since);
    *began = absence.since;
    pages.away(AwayNotice{*began, std::string{reasonName(absence.reason)}});
  };
  events.back = [&pages, began, history, recorded](const Return& back) {
    if (history && std::exchange(*recorded, false)) history->back(back.rested);
    pages.back(AwayNotice{*began, std::string{reasonName(back.reasons.strongest())}}, back.awayFor,
               back.rested);
  };
  // The breaks' notices wait only while the screen cannot be seen.
  events.hidden = [&reminders] { reminders.userAway(); };
  events.shown = [&reminders](bool rested) { reminders.userBack(rested); };
  events.ready = [&pages, history](const PresenceSources& sources) {
    if (history) history->watching(sources.idle != "none");
    pages.setIdleSource(sources.idle == "none" ? "" : sources.idle);
    pages.setRestDetected(sources.tellsHidden());
  };
  return PresenceMonitor::start(io, std::move(options), std::move(events));
}

}  // namespace ovela
