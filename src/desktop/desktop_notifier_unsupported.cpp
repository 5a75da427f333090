/*
 * Each call logs one line and returns null, without touching the loop.
 */
#include "base/log_line.h"
#include "desktop/notices.h"

namespace ovela {

std::unique_ptr<Notifications> desktopNotifications(boost::asio::io_context&) {
  logDiagnostic("desktop notifications off: none on this system");
  return nullptr;
}

}  // namespace ovela
