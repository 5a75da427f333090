// The reminders' notices on the desktop: the session bus's notification
// service (org.freedesktop.Notifications, the desktops' common notification
// interface), spoken to over sd-bus on the host's loop, never waiting.
//
// Each kind has at most one notice: showing a kind again replaces its notice.
// A notice carries the app's name and icon, the title as its summary, the
// body with & < > escaped (services read markup in it), the notice's actions
// after "default" (a click on the notice itself), and the desktop's alarm
// sound where the service plays sounds; it never expires.
// A press runs the notice's onAction once, after which the notifier closes
// the notice itself (some services close a notice after a press, others
// leave it on screen). Presses come only from the service that showed it.
// onAction may show and withdraw notices, but not destroy the notifier.
// Destroying the notifier withdraws the notices it shows: their buttons
// would reach nobody.
//
// Nothing of it waits: it connects and asks the service what it can do on
// the loop, and a bus or service that is missing, slow or silent holds
// nothing else. Until the service has answered, the latest notice of each
// kind waits, and is shown once it does. Without an answer it asks again
// later, at once when a service takes the name on the bus, and connects
// again when the session bus ends; each time notifications go off it writes
// one line saying why, and one when they are on again.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/bus.h"
#include "reminders/notifications.h"

namespace ovela {

class DesktopNotifier final : public Notifications {
 public:
  struct Options {
    // How long the service may take to say what it can do; one that is
    // started on demand answers within it.
    std::chrono::milliseconds answerLimit{3000};
    // The first wait before connecting or asking again, doubled each time
    // up to the longest.
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{60000};
  };

  // Starts connecting on `io`'s loop, which must outlive the notifier.
  explicit DesktopNotifier(boost::asio::io_context& io);
  DesktopNotifier(boost::asio::io_context& io, Options options);
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void show(const Notice& notice, OnAction onAction) override;
  void withdraw(std::string_view kind) override;

  // Whether the service has said what it can do, so that notices go to it.
  bool ready() const { return ready_; }

 private:
  // A kind's notice. Its id is the service's; 0 until the service answers.
  struct Shown {
    Notice notice;
    OnAction onAction;
    std::uint32_t id = 0;
    std::uint64_t ticket = 0;    // of the latest Notify sent
    std::uint64_t answered = 0;  // the ticket that `id` answers
    bool waiting = false;        // for the service, not sent yet
  };
  using ShownMap = std::map<std::string, Shown, std::less<>>;

  void connect();
  Status watch();
  void ask();
  void onCapabilities(std::uint64_t question, sd_bus_message* reply);
  void onUnanswered(std::uint64_t question);
  void onOwnerChanged(const std::string& owner);
  void onLost();
  void becomeReady(bool sound, const char* service);
  void off(const std::string& why);
  void retryLater(void (DesktopNotifier::*step)());
  void forgetShown(bool resend);
  bool send(ShownMap::iterator it, const Notice& notice);
  void onShown(const std::string& kind, std::uint64_t ticket, sd_bus_message* reply);
  void onActionInvoked(sd_bus_message* signal);
  void onClosed(sd_bus_message* signal);
  void close(std::uint32_t id);
  ShownMap::iterator findById(std::uint32_t id);

  boost::asio::io_context& io_;
  Options options_;
  std::unique_ptr<Bus> bus_;
  std::string service_;  // unique name of the service's connection, ":1.7"
  bool sound_ = false;
  bool ready_ = false;
  bool off_ = false;  // said so, not on again since
  std::string offWhy_;
  std::uint64_t questions_ = 0;  // the latest question's number
  bool asking_ = false;
  boost::asio::steady_timer answerTimer_;
  boost::asio::steady_timer retryTimer_;
  std::chrono::milliseconds nextRetry_;
  ShownMap shown_;
  std::uint64_t tickets_ = 0;
  bool ending_ = false;  // in the destructor: no callbacks, close what comes back
};

// `text` with &, < and > as the entities &amp; &lt; &gt;.
std::string escapeMarkup(std::string_view text);

}  // namespace ovela
