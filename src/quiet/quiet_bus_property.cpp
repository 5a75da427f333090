/*
 * Tells quiet from one D-Bus property of a service, with a constant table entry for each service
 * that names the property and how its value is read. PropertySource learns the value in two ways,
 * from the reply to a Get call and from PropertiesChanged signals, and both go through readQuiet.
 * A signal that only invalidates the property leads back to ask(), whose reply arrives in onValue.
 * The open functions at the end differ only in the entry they pass.
 */
#include "quiet/quiet_bus_property.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "quiet/quiet_bus_source.h"

namespace ovela {
namespace {

constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

// How a property's value says "quiet".
enum class Quiet {
  flag,        // b: true
  idleInList,  // s: "idle" among its ':'-separated words
  idleBit,     // u: the idle flag, 8, set
};

struct PropertyWatch {
  QuietService service;
  const char* property;
  Quiet quiet;
  // Whether a name that has no owner yet is asked itself, so that the bus
  // starts its service: the notification service, which many sessions
  // start on demand (the notifier's first question does so too).
  bool startsService = false;
};

const PropertyWatch kDunst{
    {"dunst", QuietReason::dnd, BusKind::session, "org.freedesktop.Notifications",
     "/org/freedesktop/Notifications", "org.dunstproject.cmd0"},
    "paused",
    Quiet::flag,
    true};
const PropertyWatch kKde{
    {"kde", QuietReason::dnd, BusKind::session, "org.freedesktop.Notifications",
     "/org/freedesktop/Notifications", "org.freedesktop.Notifications"},
    "Inhibited",
    Quiet::flag,
    true};
const PropertyWatch kLogind{{"logind", QuietReason::call, BusKind::system, "org.freedesktop.login1",
                             "/org/freedesktop/login1", "org.freedesktop.login1.Manager"},
                            "BlockInhibited",
                            Quiet::idleInList};
const PropertyWatch kGnomeSession{
    {"gnome-session", QuietReason::call, BusKind::session, "org.gnome.SessionManager",
     "/org/gnome/SessionManager", "org.gnome.SessionManager"},
    "InhibitedActions",
    Quiet::idleBit};

// GNOME session's GSM_INHIBITOR_FLAG_IDLE.
constexpr std::uint32_t kIdleFlag = 8;

// Compares whole words. For "sleep:idle" the first colon is at 5, "sleep" does not match, 6
// characters are dropped and "idle" does. The last word has no colon, so substr takes all the rest
// and the loop then ends; an empty list gives false.
bool hasIdle(std::string_view list) {
  while (!list.empty()) {
    const auto colon = list.find(':');
    if (list.substr(0, colon) == "idle") return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

// Reads the variant at the message's position; nullopt, with the variant
// passed over, when it holds another type.
std::optional<bool> readQuiet(sd_bus_message* message, Quiet quiet) {
  // Indexed by the enum's value, so the order must stay that of Quiet: flag "b", idleInList "s",
  // idleBit "u".
  static constexpr const char* kTypes[] = {"b", "s", "u"};
  const char* type = kTypes[static_cast<int>(quiet)];
  if (sd_bus_message_enter_container(message, 'v', type) <= 0) {
    // onPropertiesChanged leaves the dictionary entry right after this, and sd-bus refuses to exit
    // a container that still has unread content.
    sd_bus_message_skip(message, "v");
    return std::nullopt;
  }
  std::optional<bool> value;
  // sd-bus writes a "b" as an int; a C++ bool here would be too small for it.
  int flag = 0;
  const char* list = nullptr;
  std::uint32_t actions = 0;
  switch (quiet) {
    case Quiet::flag:
      if (sd_bus_message_read(message, "b", &flag) >= 0) value = flag != 0;
      break;
    case Quiet::idleInList:
      if (sd_bus_message_read(message, "s", &list) >= 0) value = hasIdle(list);
      break;
    case Quiet::idleBit:
      // Other actions may be set beside it: 12 & 8 = 8 is quiet, 7 & 8 = 0 is not.
      if (sd_bus_message_read(message, "u", &actions) >= 0) value = (actions & kIdleFlag) != 0;
      break;
  }
  if (sd_bus_message_exit_container(message) < 0) return std::nullopt;
  return value;
}

class PropertySource final : public BusQuietSource {
 public:
  PropertySource(boost::asio::io_context& io, const PropertyWatch& watch, QuietEvents events)
      : BusQuietSource{io, watch.service, std::move(events)}, watch_{watch} {}

 private:
  bool askWithoutOwner() const override { return watch_.startsService; }

  Status match() override {
    return bus().matchSignal({service().name, service().path, kProperties, "PropertiesChanged"},
                             relay(&PropertySource::onPropertiesChanged));
  }

  void ask(const std::string& owner) override {
    const Status sent = bus().callMethod({owner.c_str(), service().path, kProperties, "Get"},
                                         replyTo(&PropertySource::onValue), "ss",
                                         service().interface, watch_.property);
    // Without a sent call no reply would come to settle the question, so the source ends here.
    if (!sent) end(sent.error());
  }

  void onValue(sd_bus_message* reply) {
    // An error reply holds no variant to read, so it counts as no value; answered() gets the reply
    // itself too.
    const auto quiet = sd_bus_message_is_method_error(reply, nullptr)
                           ? std::nullopt
                           : readQuiet(reply, watch_.quiet);
    answered(reply, quiet, std::string{watch_.property} + " is not of the type expected");
  }

  // PropertiesChanged(interface, changed {name: value}, invalidated [name]),
  // from the owner alone (the bus's match).
  void onPropertiesChanged(sd_bus_message* signal) {
    const char* interface = nullptr;
    // The signal is sent for any interface of the object, so those of others are dropped before
    // their values are looked at.
    if (sd_bus_message_read(signal, "s", &interface) < 0 ||
        std::strcmp(interface, service().interface) != 0 ||
        sd_bus_message_enter_container(signal, 'a', "{sv}") < 0)
      return;
    std::optional<bool> quiet;
    while (sd_bus_message_enter_container(signal, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(signal, "s", &name) < 0) return;
      if (std::strcmp(name, watch_.property) == 0) {
        quiet = readQuiet(signal, watch_.quiet);
      } else if (sd_bus_message_skip(signal, "v") < 0) {
        return;
      }
      if (sd_bus_message_exit_container(signal) < 0) return;
    }
    // A new value settles it and the invalidated names are not read. Otherwise, also when the
    // value had another type, the array must be left before the list behind it can be read.
    if (quiet) return changed(*quiet);
    if (sd_bus_message_exit_container(signal) < 0) return;
    // Invalidated: the value is asked for.
    char** names = nullptr;
    if (sd_bus_message_read_strv(signal, &names) < 0 || !names) return;
    bool named = false;
    // sd-bus allocates the array and each string for the caller. The loop therefore runs to the
    // end even after a match, comparing each name before freeing it.
    for (char** name = names; *name; ++name) {
      named = named || std::strcmp(*name, watch_.property) == 0;
      std::free(*name);
    }
    std::free(names);
    // With no owner there is nobody to ask.
    if (named && !owner().empty()) ask(owner());
  }

  // Only a reference is kept, so the entry must outlive the source; the constants above last as
  // long as the program.
  const PropertyWatch& watch_;
};

std::shared_ptr<QuietSource> openProperty(boost::asio::io_context& io, const PropertyWatch& watch,
                                          QuietEvents events) {
  auto source = std::make_shared<PropertySource>(io, watch, std::move(events));
  source->open();
  return source;
}

}  // namespace

// Asks the same bus name and path as the KDE source. Only the interface and property differ, and a
// service that lacks them answers with an error, which onValue takes as no value.
std::shared_ptr<QuietSource> openDunstQuietSource(boost::asio::io_context& io, QuietEvents events) {
  return openProperty(io, kDunst, std::move(events));
}

std::shared_ptr<QuietSource> openKdeQuietSource(boost::asio::io_context& io, QuietEvents events) {
  return openProperty(io, kKde, std::move(events));
}

std::shared_ptr<QuietSource> openLogindQuietSource(boost::asio::io_context& io,
                                                   QuietEvents events) {
  return openProperty(io, kLogind, std::move(events));
}

std::shared_ptr<QuietSource> openGnomeSessionQuietSource(boost::asio::io_context& io,
                                                         QuietEvents events) {
  return openProperty(io, kGnomeSession, std::move(events));
}

}  // namespace ovela
