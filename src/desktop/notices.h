// The desktop's notification service for the reminders
// (reminders/notifications.h): on Linux and the other freedesktop.org
// systems the session bus's org.freedesktop.Notifications
// (desktop_notifier.h, desktop_notifier.cpp); elsewhere none
// (desktop_notifier_unsupported.cpp), and the reminders reach the pages only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "reminders/notifications.h"

namespace ovela {

// Starts on `io`'s loop, which must outlive it; null when the system has no
// such service.
std::unique_ptr<Notifications> desktopNotifications(boost::asio::io_context& io);

}  // namespace ovela
