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
#pragma once

#include <boost/asio/io_context.hpp>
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
  // How long the bus and the service may take to answer each question at
  // the start; a service that is started on demand answers within it.
  static constexpr auto kAnswerLimit = std::chrono::milliseconds{3000};

  // Connects to the session bus and asks its notification service what it
  // can do (starting it if the bus can). Blocks for each answer up to
  // `answerLimit`, so it is made before the loop runs. An error says why
  // there are no notifications: no session bus, no service on it, or no
  // answer from the service.
  static Result<std::unique_ptr<DesktopNotifier>> connect(
      boost::asio::io_context& io, std::chrono::milliseconds answerLimit = kAnswerLimit);
  ~DesktopNotifier() override;

  void show(const Notice& notice, OnAction onAction) override;
  void withdraw(std::string_view kind) override;

 private:
  // A kind's notice. Its id is the service's; 0 until the service answers.
  struct Shown {
    std::uint32_t id = 0;
    OnAction onAction;
    std::uint64_t ticket = 0;    // of the latest show()
    std::uint64_t answered = 0;  // the ticket that `id` answers
  };

  DesktopNotifier(std::unique_ptr<Bus> bus, std::string service, bool sound);
  Status watch();
  void onShown(const std::string& kind, std::uint64_t ticket, sd_bus_message* reply);
  void onActionInvoked(sd_bus_message* signal);
  void onClosed(sd_bus_message* signal);
  void onOwnerChanged(const std::string& owner);
  void close(std::uint32_t id);
  std::map<std::string, Shown, std::less<>>::iterator findById(std::uint32_t id);

  std::unique_ptr<Bus> bus_;
  std::string service_;  // unique name of the service's connection, ":1.7"
  bool sound_;
  std::map<std::string, Shown, std::less<>> shown_;
  std::uint64_t tickets_ = 0;
  bool ending_ = false;  // in the destructor: no callbacks, close what comes back
};

// `text` with &, < and > as the entities &amp; &lt; &gt;.
std::string escapeMarkup(std::string_view text);

}  // namespace ovela
