#include "desktop/desktop_notifier.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/log_line.h"

namespace ovela {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kAppName[] = "Ovela";
// The installed icon's and desktop file's name.
constexpr char kAppId[] = "example.norvex.Ovela";
constexpr char kSound[] = "alarm-clock-elapsed";  // freedesktop sound theme
constexpr int kUrgencyNormal = 1;
constexpr int kNeverExpires = 0;
// How long the end waits for the service, which answers in milliseconds:
// a service that is stuck does not hold up the host's shutdown.
constexpr auto kEndLimit = std::chrono::milliseconds{200};

Error bareError(std::string message) { return Error{std::move(message), {}}; }

constexpr BusMethod notifications(const char* member) {
  return BusMethod{kService, kPath, kInterface, member};
}

constexpr BusMethod busDriver(const char* member) {
  return BusMethod{kBusDriver, "/org/freedesktop/DBus", kBusDriver, member};
}

// Whether the bus has the service now or can start it on demand.
Status findService(Bus& bus, std::chrono::milliseconds limit) {
  auto owned = bus.callNow(busDriver("NameHasOwner"), limit, BusArguments{[](sd_bus_message* m) {
                             return sd_bus_message_append(m, "s", kService);
                           }});
  if (!owned)
    return std::unexpected(
        Error::wrap("asking the session bus for " + std::string{kService}, owned.error()));
  int hasOwner = 0;
  if (sd_bus_message_read(owned->get(), "b", &hasOwner) >= 0 && hasOwner) return {};

  auto names = bus.callNow(busDriver("ListActivatableNames"), limit);
  if (!names)
    return std::unexpected(
        Error::wrap("asking the session bus for " + std::string{kService}, names.error()));
  char** list = nullptr;
  bool startable = false;
  if (sd_bus_message_read_strv(names->get(), &list) >= 0 && list) {
    for (char** name = list; *name; ++name) {
      startable = startable || std::strcmp(*name, kService) == 0;
      std::free(*name);
    }
    std::free(list);
  }
  if (startable) return {};
  return std::unexpected(bareError(
      "no notification service on the session bus: nothing owns org.freedesktop.Notifications "
      "and the bus has no service that would"));
}

std::vector<std::string> readStrings(sd_bus_message* message) {
  std::vector<std::string> strings;
  char** list = nullptr;
  if (sd_bus_message_read_strv(message, &list) < 0 || !list) return strings;
  for (char** item = list; *item; ++item) {
    strings.emplace_back(*item);
    std::free(*item);
  }
  std::free(list);
  return strings;
}

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
// expire_timeout): the arguments in the order the service takes them.
// sd-bus refuses strings that are not UTF-8.
BusArguments notifyArguments(std::uint32_t replaces, const Notice& notice, bool sound) {
  return BusArguments{[replaces, &notice, sound](sd_bus_message* m) {
    const std::string body = escapeMarkup(notice.body);
    int r = sd_bus_message_append(m, "susss", kAppName, replaces, kAppId, notice.title.c_str(),
                                  body.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    if (r >= 0) r = sd_bus_message_append(m, "ss", "default", kAppName);
    for (const auto& action : notice.actions) {
      if (r >= 0) r = sd_bus_message_append(m, "ss", action.key.c_str(), action.label.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", kAppId);
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "urgency", "y", kUrgencyNormal);
    if (r >= 0 && sound) r = sd_bus_message_append(m, "{sv}", "sound-name", "s", kSound);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "i", kNeverExpires);
    return r;
  }};
}

}  // namespace

std::string escapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

Result<std::unique_ptr<DesktopNotifier>> DesktopNotifier::connect(
    boost::asio::io_context& io, std::chrono::milliseconds answerLimit) {
  auto bus = Bus::connect(io, BusKind::session);
  if (!bus) return std::unexpected(bus.error());
  if (auto found = findService(**bus, answerLimit); !found) return std::unexpected(found.error());

  auto reply = (*bus)->callNow(notifications("GetCapabilities"), answerLimit);
  if (!reply)
    return std::unexpected(
        Error::wrap("asking the notification service what it can do", reply.error()));
  const auto capabilities = readStrings(reply->get());
  const bool sound = std::ranges::find(capabilities, "sound") != capabilities.end();
  const char* sender = sd_bus_message_get_sender(reply->get());

  std::unique_ptr<DesktopNotifier> notifier{
      new DesktopNotifier{std::move(*bus), sender ? sender : "", sound}};
  if (auto watching = notifier->watch(); !watching) return std::unexpected(watching.error());
  return notifier;
}

DesktopNotifier::DesktopNotifier(std::unique_ptr<Bus> bus, std::string service, bool sound)
    : bus_{std::move(bus)}, service_{std::move(service)}, sound_{sound} {}

DesktopNotifier::~DesktopNotifier() {
  ending_ = true;
  for (const auto& [kind, shown] : shown_) {
    if (shown.id != 0) close(shown.id);
  }
  // Notices still on their way are closed as their ids come back.
  bus_->finish(kEndLimit);
}

Status DesktopNotifier::watch() {
  // The service may send its signals to its clients only (as dunst does)
  // or to everyone; the bus takes both from the service alone.
  auto status = bus_->matchSignal(BusSignal{kService, kPath, kInterface, "ActionInvoked"},
                                  [this](sd_bus_message* signal) { onActionInvoked(signal); });
  if (status)
    status = bus_->matchSignal(BusSignal{kService, kPath, kInterface, "NotificationClosed"},
                               [this](sd_bus_message* signal) { onClosed(signal); });
  if (status)
    status =
        bus_->watchOwner(kService, [this](const std::string& owner) { onOwnerChanged(owner); });
  if (!status)
    return std::unexpected(Error::wrap("watching the notification service", status.error()));
  return {};
}

void DesktopNotifier::show(const Notice& notice, OnAction onAction) {
  auto [it, added] = shown_.try_emplace(notice.kind);
  Shown& shown = it->second;
  const std::uint64_t ticket = tickets_ + 1;
  auto sent = bus_->callMethod(
      notifications("Notify"), notifyArguments(shown.id, notice, sound_),
      [this, kind = notice.kind, ticket](sd_bus_message* reply) { onShown(kind, ticket, reply); });
  if (!sent) {
    logDiagnostic("desktop notification not shown: " + sent.error().message);
    if (added) shown_.erase(it);
    return;
  }
  tickets_ = ticket;
  shown.ticket = ticket;
  shown.onAction = std::move(onAction);
}

void DesktopNotifier::withdraw(std::string_view kind) {
  auto it = shown_.find(kind);
  if (it == shown_.end()) return;
  // A notice still on its way is closed when its id comes back (onShown).
  if (it->second.id != 0) close(it->second.id);
  shown_.erase(it);
}

void DesktopNotifier::onShown(const std::string& kind, std::uint64_t ticket,
                              sd_bus_message* reply) {
  auto it = shown_.find(kind);
  const bool current = it != shown_.end() && it->second.ticket == ticket;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    if (!current) return;
    logDiagnostic("desktop notification not shown: " + busErrorText(reply));
    if (it->second.id == 0) shown_.erase(it);
    return;
  }
  std::uint32_t id = 0;
  if (sd_bus_message_read(reply, "u", &id) < 0 || id == 0) return;
  if (ending_) return close(id);
  if (current) {
    it->second.id = id;
    it->second.answered = ticket;
    return;
  }
  // Withdrawn or shown anew before the service answered. A later show()
  // that replaced this very id keeps it; otherwise it must go.
  const char* sender = sd_bus_message_get_sender(reply);
  const bool replacedSince = it != shown_.end() && it->second.id == id;
  if (!replacedSince && sender && service_ == sender) close(id);
}

void DesktopNotifier::onActionInvoked(sd_bus_message* signal) {
  std::uint32_t id = 0;
  const char* key = nullptr;
  if (ending_ || sd_bus_message_read(signal, "us", &id, &key) < 0) return;
  auto it = findById(id);
  if (it == shown_.end()) return;
  const std::string pressed = key;
  OnAction onAction = std::move(it->second.onAction);
  // Forgotten before onAction runs, so that a show() from it makes a new
  // notice instead of replacing the one being closed, and a second press
  // finds nothing.
  shown_.erase(it);
  close(id);
  if (onAction) onAction(pressed);
}

void DesktopNotifier::onClosed(sd_bus_message* signal) {
  std::uint32_t id = 0;
  std::uint32_t reason = 0;
  if (sd_bus_message_read(signal, "uu", &id, &reason) < 0) return;
  auto it = findById(id);
  if (it == shown_.end()) return;
  // A show() still on its way keeps the kind's callback.
  if (it->second.ticket != it->second.answered) {
    it->second.id = 0;
  } else {
    shown_.erase(it);
  }
}

void DesktopNotifier::onOwnerChanged(const std::string& owner) {
  if (owner == service_) return;
  // The notices went with the old service; their ids mean other notices to
  // a new one, and must not be replaced or closed there.
  service_ = owner;
  for (auto it = shown_.begin(); it != shown_.end();) {
    it->second.id = 0;
    // A show() still on its way is answered by the new service.
    it = it->second.ticket == it->second.answered ? shown_.erase(it) : std::next(it);
  }
}

void DesktopNotifier::close(std::uint32_t id) {
  // Closing one that the service closed already is harmless.
  (void)bus_->callMethod(notifications("CloseNotification"), {}, "u", id);
}

std::map<std::string, DesktopNotifier::Shown, std::less<>>::iterator DesktopNotifier::findById(
    std::uint32_t id) {
  return std::ranges::find_if(shown_, [id](const auto& entry) { return entry.second.id == id; });
}

}  // namespace ovela
