// Screen lock and sleep from logind (org.freedesktop.login1) on the system
// bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket): the manager's
// PrepareForSleep(true) before a suspend and PrepareForSleep(false) after the
// resume; for the session of $XDG_SESSION_ID, its Lock and Unlock signals and
// its LockedHint property (a session already locked at the start is told at
// once). Nothing is polled: the connection waits on the loop.
//
// `opened` runs once, from the loop, with whether sleep and whether lock are
// watched, or why not; then locked() and sleeping() tell each change. Every
// callback runs on the loop's thread, and none after the watch is destroyed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "base/error.h"

namespace ovela {

struct LockSleepEvents {
  std::function<void(Status sleep, Status lock)> opened;
  std::function<void(bool locked)> locked;
  std::function<void(bool sleeping)> sleeping;
};

class LockSleepSource {
 public:
  virtual ~LockSleepSource() = default;
};

using LockSleepOpener =
    std::function<std::shared_ptr<LockSleepSource>(boost::asio::io_context&, LockSleepEvents)>;

std::shared_ptr<LockSleepSource> openLogindWatch(boost::asio::io_context& io,
                                                 LockSleepEvents events);

}  // namespace ovela
