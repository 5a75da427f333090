#include "desktop/desktop_notifier.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/log_line.h"
#include "desktop/notices.h"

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

constexpr BusMethod notifications(const char* member) {
  return BusMethod{kService, kPath, kInterface, member};
}

constexpr char kNoService[] =
    "no notification service on the session bus: nothing owns org.freedesktop.Notifications and "
    "the bus has no service that would";

// The bus's word that nothing owns the name and nothing would be started
// for it.
bool noService(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  return error && (sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
                   sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner"));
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
    if (r >= 0 && sound && !notice.silent)
      r = sd_bus_message_append(m, "{sv}", "sound-name", "s", kSound);
    if (r >= 0 && notice.silent) r = sd_bus_message_append(m, "{sv}", "suppress-sound", "b", 1);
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

DesktopNotifier::DesktopNotifier(boost::asio::io_context& io) : DesktopNotifier{io, Options{}} {}

// Every callback reaches the notifier through `this`: the bus's die with
// it (bus_) and run none after, and the timers' are told of the end and
// touch nothing then.
DesktopNotifier::DesktopNotifier(boost::asio::io_context& io, Options options)
    : io_{io},
      options_{options},
      answerTimer_{io},
      retryTimer_{io},
      nextRetry_{options.firstRetry} {
  connect();
}

DesktopNotifier::~DesktopNotifier() {
  ending_ = true;
  if (!bus_) return;
  for (const auto& [kind, shown] : shown_) {
    if (shown.id != 0) close(shown.id);
  }
  // Notices still on their way are closed as their ids come back.
  bus_->finish(kEndLimit);
}

// Connecting to a local socket does not wait: the bus's greeting and all
// after it come on the loop.
void DesktopNotifier::connect() {
  if (bus_) return;
  auto bus = Bus::connect(io_, BusKind::session, [this] { onLost(); });
  if (!bus) {
    off(bus.error().message);
    // Without an address nothing can change until the host starts again.
    if (hasBusAddress(BusKind::session)) retryLater(&DesktopNotifier::connect);
    return;
  }
  bus_ = std::move(*bus);
  if (auto watching = watch(); !watching) {
    bus_.reset();
    off(watching.error().message);
    return retryLater(&DesktopNotifier::connect);
  }
  ask();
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

// What the service can do; asking starts it where the bus starts it on
// demand.
void DesktopNotifier::ask() {
  if (!bus_ || asking_) return;
  asking_ = true;
  const std::uint64_t question = ++questions_;
  auto asked = bus_->callMethod(
      notifications("GetCapabilities"),
      [this, question](sd_bus_message* reply) { onCapabilities(question, reply); });
  if (!asked) {
    asking_ = false;
    off(Error::wrap("asking the notification service what it can do", asked.error()).message);
    return retryLater(&DesktopNotifier::ask);
  }
  answerTimer_.expires_after(options_.answerLimit);
  answerTimer_.async_wait([this, question](boost::system::error_code error) {
    if (!error) onUnanswered(question);
  });
}

void DesktopNotifier::onCapabilities(std::uint64_t question, sd_bus_message* reply) {
  if (question == questions_) {
    asking_ = false;
    answerTimer_.cancel();
  }
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    // A late failure of a question asked before: the last answer holds.
    if (ready_ || question != questions_) return;
    // Then a service that takes the name is asked at once (onOwnerChanged).
    if (noService(reply)) return off(kNoService);
    off("asking the notification service what it can do: " + busErrorText(reply));
    return retryLater(&DesktopNotifier::ask);
  }
  const auto capabilities = readStrings(reply);
  becomeReady(std::ranges::find(capabilities, "sound") != capabilities.end(),
              sd_bus_message_get_sender(reply));
}

void DesktopNotifier::onUnanswered(std::uint64_t question) {
  if (question != questions_ || !asking_) return;
  asking_ = false;
  ready_ = false;
  off("asking the notification service what it can do: no answer within " +
      std::to_string(options_.answerLimit.count()) + " ms");
  retryLater(&DesktopNotifier::ask);
}

void DesktopNotifier::becomeReady(bool sound, const char* service) {
  sound_ = sound;
  if (service) service_ = service;
  ready_ = true;
  nextRetry_ = options_.firstRetry;
  retryTimer_.cancel();
  if (off_) {
    off_ = false;
    offWhy_.clear();
    logDiagnostic("desktop notifications on");
  }
  for (auto it = shown_.begin(); it != shown_.end();) {
    auto next = std::next(it);
    if (it->second.waiting && !send(it, it->second.notice)) shown_.erase(it);
    it = next;
  }
}

// One line for each reason, not one for each try.
void DesktopNotifier::off(const std::string& why) {
  ready_ = false;
  if (off_ && why == offWhy_) return;
  off_ = true;
  offWhy_ = why;
  logDiagnostic("desktop notifications off: " + why);
}

void DesktopNotifier::retryLater(void (DesktopNotifier::*step)()) {
  retryTimer_.expires_after(nextRetry_);
  nextRetry_ = std::min(nextRetry_ * 2, options_.longestRetry);
  retryTimer_.async_wait([this, step](boost::system::error_code error) {
    if (!error) (this->*step)();
  });
}

void DesktopNotifier::onLost() {
  bus_.reset();
  asking_ = false;
  answerTimer_.cancel();
  service_.clear();
  forgetShown(true);
  off("the session bus connection ended");
  retryLater(&DesktopNotifier::connect);
}

// The notices went with the service: their ids mean other notices to
// another, and must not be replaced or closed there. A notice the service
// never answered for waits for the next (`resend`), or stays on its way to
// the new owner, which answers it.
void DesktopNotifier::forgetShown(bool resend) {
  for (auto it = shown_.begin(); it != shown_.end();) {
    Shown& shown = it->second;
    shown.id = 0;
    const bool answered = !shown.waiting && shown.ticket == shown.answered;
    if (answered) {
      it = shown_.erase(it);
      continue;
    }
    if (resend) shown.waiting = true;
    ++it;
  }
}

void DesktopNotifier::show(const Notice& notice, OnAction onAction) {
  auto [it, added] = shown_.try_emplace(notice.kind);
  Shown& shown = it->second;
  if (ready_ && bus_) {
    if (!send(it, notice)) {
      if (added) shown_.erase(it);
      return;
    }
  } else {
    shown.waiting = true;
  }
  shown.notice = notice;
  shown.onAction = std::move(onAction);
}

bool DesktopNotifier::send(ShownMap::iterator it, const Notice& notice) {
  Shown& shown = it->second;
  const std::uint64_t ticket = tickets_ + 1;
  auto sent = bus_->callMethod(
      notifications("Notify"), notifyArguments(shown.id, notice, sound_),
      [this, kind = it->first, ticket](sd_bus_message* reply) { onShown(kind, ticket, reply); });
  if (!sent) {
    logDiagnostic("desktop notification not shown: " + sent.error().message);
    return false;
  }
  tickets_ = ticket;
  shown.ticket = ticket;
  shown.waiting = false;
  return true;
}

void DesktopNotifier::withdraw(std::string_view kind) {
  auto it = shown_.find(kind);
  if (it == shown_.end()) return;
  if (it->second.waiting) {
    shown_.erase(it);
    return;
  }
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
    // The service left the bus, and none is started in its place: the
    // notice waits for the next.
    if (noService(reply)) {
      it->second.id = 0;
      it->second.waiting = true;
      return off(kNoService);
    }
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
  const bool knewNone = service_.empty();
  service_ = owner;
  forgetShown(false);
  if (owner.empty()) return;
  // The question on its way went to the name, so to this owner...
  if (asking_ && knewNone) return;
  // ...else a new service is asked what it can do at once, even while an
  // earlier one was asked and never answered.
  asking_ = false;
  ask();
}

void DesktopNotifier::close(std::uint32_t id) {
  // Closing one that the service closed already is harmless.
  (void)bus_->callMethod(notifications("CloseNotification"), {}, "u", id);
}

DesktopNotifier::ShownMap::iterator DesktopNotifier::findById(std::uint32_t id) {
  return std::ranges::find_if(shown_, [id](const auto& entry) { return entry.second.id == id; });
}

std::unique_ptr<Notifications> desktopNotifications(boost::asio::io_context& io) {
  return std::make_unique<DesktopNotifier>(io);
}

}  // namespace ovela
