// Whether the user must not be disturbed now: on while any source the
// session offers says so (quiet_source.h), with the strongest reason that
// holds (the desktop's do-not-disturb, then a full-screen window in front,
// then a call or presentation). Every source is opened at once; once each
// has answered, one log line names the sources used (or says there are
// none) and those that declined, and ready() runs. changed() tells every
// change of the state: on, its reason, and whether any source is watched.
//
// A source that is lost (its bus or display went away) stops counting: a
// source that vanishes while quiet leaves the user free as far as it is
// concerned, and one log line says so. A source's service that leaves and
// comes back is the source's own affair (it tells "not quiet" meanwhile).
//
// Everything runs on the loop's thread (one thread runs the io_context,
// which outlives the monitor); no callback runs after the monitor is
// destroyed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quiet/quiet_source.h"

namespace ovela {

struct QuietState {
  bool on = false;
  QuietReason reason = QuietReason::dnd;  // the strongest that holds, while on
  bool watched = false;                   // at least one source is open
  bool operator==(const QuietState&) const = default;
};

struct QuietMonitorEvents {
  std::function<void(const QuietState&)> changed;
  // With the names of the sources in use, in the order they were opened.
  std::function<void(const std::vector<std::string>& sources)> ready;
};

// The bus sources (the desktop's do-not-disturb, the idle inhibitors), then
// the screen's (screenQuietSources), in the order they are opened.
std::vector<QuietOpener> desktopQuietSources();

class QuietMonitor {
 public:
  static std::unique_ptr<QuietMonitor> start(boost::asio::io_context& io,
                                             std::vector<QuietOpener> sources,
                                             QuietMonitorEvents events);
  ~QuietMonitor();
  QuietMonitor(const QuietMonitor&) = delete;
  QuietMonitor& operator=(const QuietMonitor&) = delete;

  QuietState state() const;

  struct State;

 private:
  explicit QuietMonitor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The sources on the session and system bus, in the order they are opened
// (bus_quiet_sources*.cpp): none where the system has no such bus.
std::vector<QuietOpener> busQuietSources();

}  // namespace ovela
