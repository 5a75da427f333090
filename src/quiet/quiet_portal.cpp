/*
 * Reads one boolean setting from the portal and reports quiet as its inverse. PortalSource fills
 * in the hooks of BusQuietSource: match() subscribes to changes, ask() starts a read, and
 * onValue() decodes the reply for answered(). When ReadOne is unknown the read is repeated with
 * Read, and readOne_ keeps that choice for later owners.
 */
#include "quiet/quiet_portal.h"

#include <cstring>
#include <optional>

#include "quiet/quiet_bus_source.h"

namespace ovela {
namespace {

constexpr char kNamespace[] = "org.gnome.desktop.notifications";
constexpr char kKey[] = "show-banners";

const QuietService kPortal{"gnome",
                           QuietReason::dnd,
                           BusKind::session,
                           "org.freedesktop.portal.Desktop",
                           "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings"};

// The boolean in a variant (and, `wrapped`, in a variant within it): quiet
// when banners are off.
std::optional<bool> readQuiet(sd_bus_message* message, bool wrapped) {
  // A result of zero or less means that no such variant comes next, so a value of another type
  // gives nullopt.
  if (wrapped && sd_bus_message_enter_container(message, 'v', "v") <= 0) return std::nullopt;
  // An int, not a bool: sd-bus writes a whole int for type "b".
  int banners = 0;
  if (sd_bus_message_enter_container(message, 'v', "b") <= 0 ||
      sd_bus_message_read(message, "b", &banners) < 0)
    return std::nullopt;
  return banners == 0;
}

bool unknownMethod(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  return error && sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.UnknownMethod");
}

class PortalSource final : public BusQuietSource {
 public:
  PortalSource(boost::asio::io_context& io, QuietEvents events)
      : BusQuietSource{io, kPortal, std::move(events)} {}

 private:
  bool askWithoutOwner() const override { return true; }

  Status match() override {
    return bus().matchSignal(
        {service().name, service().path, service().interface, "SettingChanged"},
        relay(&PortalSource::onSettingChanged));
  }

  void ask(const std::string& owner) override {
    // Kept for the second read in onValue(); it is the well-known name when nobody owned it at the
    // opening.
    asked_ = owner;
    read(readOne_ ? "ReadOne" : "Read");
  }

  void read(const char* method) {
    const Status sent =
        bus().callMethod({asked_.c_str(), service().path, service().interface, method},
                         replyTo(&PortalSource::onValue), "ss", kNamespace, kKey);
    if (!sent) end(sent.error());
  }

  void onValue(sd_bus_message* reply) {
    // Checked before answered(), which would take the error as a decline. Clearing readOne_ first
    // means the retry happens at most once.
    if (readOne_ && unknownMethod(reply)) {
      readOne_ = false;
      return read("Read");
    }
    // An error reply has no value to decode; answered() takes its text from the reply itself.
    const auto quiet =
        sd_bus_message_is_method_error(reply, nullptr) ? std::nullopt : readQuiet(reply, !readOne_);
    answered(reply, quiet, "show-banners is not true or false");
  }

  // SettingChanged(namespace, key, value), from the owner alone (the bus's
  // match).
  void onSettingChanged(sd_bus_message* signal) {
    const char* space = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(signal, "ss", &space, &key) < 0 ||
        std::strcmp(space, kNamespace) != 0 || std::strcmp(key, kKey) != 0)
      return;
    // A value that is not a boolean leaves the last state standing.
    if (const auto quiet = readQuiet(signal, false)) changed(*quiet);
  }

  std::string asked_;
  bool readOne_ = true;
};

}  // namespace

std::shared_ptr<QuietSource> openGnomeQuietSource(boost::asio::io_context& io, QuietEvents events) {
  auto source = std::make_shared<PortalSource>(io, std::move(events));
  // Called after make_shared, not in the constructor, where weak_from_this() would still be empty.
  source->open();
  return source;
}

}  // namespace ovela
