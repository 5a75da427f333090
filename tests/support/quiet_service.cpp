// A desktop service that says "do not disturb", for a test on a private
// bus, speaking the real service's interface (names, paths, types):
//   kde            org.freedesktop.Notifications: a notification server
//                  (GetCapabilities, GetServerInformation, Notify,
//                  CloseNotification) with KDE Plasma's `Inhibited` (b)
//   gnome-session  org.gnome.SessionManager's `InhibitedActions` (u): on is
//                  idle and suspend (8 | 4), off suspend alone (4)
//   portal         org.freedesktop.portal.Desktop's Settings, version 2
//                  (ReadAll, Read, ReadOne, SettingChanged) with
//                  org.gnome.desktop.notifications show-banners: on is false
//   portal-v1      the same without ReadOne, as older portals are
//   logind         org.freedesktop.login1's `BlockInhibited` (s) on the
//                  system bus: on is "sleep:idle", off "sleep" (for the
//                  benchmarks; the tests run the real logind)
//   dunst          owns nothing: only its impostor (dunst itself is real)
// The second argument is the first state ("on" or "off"). The properties
// tell their changes with PropertiesChanged. A notice sent to the kde
// service is written as a line "notify SUMMARY" to the file named by the
// third argument, if given.
//
// Prints "ready" once it owns its name; then each line it reads is done,
// and answered "done":
//   on / off      the state changes, and is told
//   impostor on   another connection, which owns no name, tells "quiet"
//                 with the service's own signal, to everyone and to each
//                 connection
//   quit          the service leaves the bus (the process ends)
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Kind {
  std::string_view name;
  const char* service;  // null: owns nothing
  const char* path;
  const char* interface;
};

constexpr Kind kKinds[] = {
    {"kde", "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
     "org.freedesktop.Notifications"},
    {"gnome-session", "org.gnome.SessionManager", "/org/gnome/SessionManager",
     "org.gnome.SessionManager"},
    {"portal", "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
     "org.freedesktop.portal.Settings"},
    {"portal-v1", "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
     "org.freedesktop.portal.Settings"},
    {"logind", "org.freedesktop.login1", "/org/freedesktop/login1",
     "org.freedesktop.login1.Manager"},
    {"dunst", nullptr, "/org/freedesktop/Notifications", "org.dunstproject.cmd0"},
};

constexpr std::uint32_t kIdle = 8, kSuspend = 4;

const Kind* kind = nullptr;
bool quiet = false;
std::string noticeFile;
std::uint32_t lastId = 0;

bool isPortal() { return kind->name.starts_with("portal"); }

int fail(const char* what, int r) {
  std::fprintf(stderr, "quiet_service: %s: %s\n", what, std::strerror(-r));
  return 1;
}

// --- the properties

int getInhibited(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  return sd_bus_message_append(reply, "b", quiet ? 1 : 0);
}

int getInhibitedActions(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", quiet ? kIdle | kSuspend : kSuspend);
}

int getBlockInhibited(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
  return sd_bus_message_append(reply, "s", quiet ? "sleep:idle" : "sleep");
}

int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
  return sd_bus_message_append(reply, "u", kind->name == "portal" ? 2u : 1u);
}

// --- the notification server

int getCapabilities(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "as", 3, "actions", "body", "persistence");
}

int getServerInformation(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "ssss", "plasma-stand-in", "KDE", "5.27", "1.2");
}

int notify(sd_bus_message* call, void*, sd_bus_error*) {
  const char* app = nullptr;
  std::uint32_t replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  int r = sd_bus_message_read(call, "susss", &app, &replaces, &icon, &summary, nullptr);
  if (r < 0) return r;
  if (!noticeFile.empty()) std::ofstream{noticeFile, std::ios::app} << "notify " << summary << "\n";
  return sd_bus_reply_method_return(call, "u", replaces ? replaces : ++lastId);
}

int closeNotification(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "");
}

// --- the settings portal

constexpr char kNamespace[] = "org.gnome.desktop.notifications";
constexpr char kKey[] = "show-banners";

// Read(namespace, key) and ReadOne(namespace, key): the value, wrapped in
// one more variant by Read, as version 1 did.
int read(sd_bus_message* call, bool wrapped, sd_bus_error* error) {
  const char* space = nullptr;
  const char* key = nullptr;
  if (int r = sd_bus_message_read(call, "ss", &space, &key); r < 0) return r;
  if (std::strcmp(space, kNamespace) != 0 || std::strcmp(key, kKey) != 0)
    return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound",
                            "Requested setting not found");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0 && wrapped) r = sd_bus_message_open_container(reply, 'v', "v");
  if (r >= 0) r = sd_bus_message_append(reply, "v", "b", quiet ? 0 : 1);
  if (r >= 0 && wrapped) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int readOld(sd_bus_message* call, void*, sd_bus_error* error) {
  return read(call, kind->name == "portal-v1", error);
}
int readOne(sd_bus_message* call, void*, sd_bus_error* error) { return read(call, false, error); }

int readAll(sd_bus_message* call, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(reply, "s", kNamespace);
  if (r >= 0) r = sd_bus_message_append(reply, "a{sv}", 1, kKey, "b", quiet ? 0 : 1);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

const sd_bus_vtable kKdeTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCapabilities", "", "as", getCapabilities, 0),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", getServerInformation, 0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, 0),
    SD_BUS_METHOD("CloseNotification", "u", "", closeNotification, 0),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_PROPERTY("Inhibited", "b", getInhibited, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kSessionTable[] = {SD_BUS_VTABLE_START(0),
                                       SD_BUS_PROPERTY("InhibitedActions", "u", getInhibitedActions,
                                                       0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
                                       SD_BUS_VTABLE_END};

const sd_bus_vtable kLogindTable[] = {SD_BUS_VTABLE_START(0),
                                      SD_BUS_PROPERTY("BlockInhibited", "s", getBlockInhibited, 0,
                                                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
                                      SD_BUS_VTABLE_END};

const sd_bus_vtable kPortalTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadAll", "as", "a{sa{sv}}", readAll, 0),
    SD_BUS_METHOD("Read", "ss", "v", readOld, 0),
    SD_BUS_METHOD("ReadOne", "ss", "v", readOne, 0),
    SD_BUS_SIGNAL("SettingChanged", "ssv", 0),
    SD_BUS_PROPERTY("version", "u", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kPortalV1Table[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadAll", "as", "a{sa{sv}}", readAll, 0),
    SD_BUS_METHOD("Read", "ss", "v", readOld, 0),
    SD_BUS_SIGNAL("SettingChanged", "ssv", 0),
    SD_BUS_PROPERTY("version", "u", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// --- telling a state

// The change as the real service tells it, from `bus` to `destination`
// (null: everyone), with the state `on`.
int tell(sd_bus* bus, const char* destination, bool on) {
  sd_bus_message* m = nullptr;
  int r = 0;
  if (isPortal()) {
    r = sd_bus_message_new_signal(bus, &m, kind->path, kind->interface, "SettingChanged");
    if (r >= 0) r = sd_bus_message_append(m, "ssv", kNamespace, kKey, "b", on ? 0 : 1);
  } else {
    r = sd_bus_message_new_signal(bus, &m, kind->path, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged");
    if (r >= 0) r = sd_bus_message_append(m, "s", kind->interface);
    if (kind->name == "logind") {
      if (r >= 0)
        r = sd_bus_message_append(m, "a{sv}", 1, "BlockInhibited", "s",
                                  on ? "sleep:idle" : "sleep");
    } else if (kind->name == "gnome-session") {
      if (r >= 0)
        r = sd_bus_message_append(m, "a{sv}", 1, "InhibitedActions", "u",
                                  on ? kIdle | kSuspend : kSuspend);
    } else {
      const char* property = kind->name == "kde" ? "Inhibited" : "paused";
      if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, property, "b", on ? 1 : 0);
    }
    if (r >= 0) r = sd_bus_message_append(m, "as", 0);
  }
  if (r >= 0 && destination) r = sd_bus_message_set_destination(m, destination);
  if (r >= 0) r = sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
  return r;
}

int changeTo(sd_bus* bus, bool on) {
  quiet = on;
  return tell(bus, nullptr, on);
}

// Another connection, which owns no name, tells "quiet" to everyone and to
// each connection on its own.
int impostor() {
  sd_bus* other = nullptr;
  int r = kind->name == "logind" ? sd_bus_open_system(&other) : sd_bus_open_user(&other);
  if (r < 0) return r;
  r = tell(other, nullptr, true);
  sd_bus_message* reply = nullptr;
  if (r >= 0)
    r = sd_bus_call_method(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", nullptr, &reply, "");
  char** names = nullptr;
  if (r >= 0) r = sd_bus_message_read_strv(reply, &names);
  const char* self = nullptr;
  sd_bus_get_unique_name(other, &self);
  for (char** name = names; r >= 0 && name && *name; ++name) {
    if ((*name)[0] == ':' && std::strcmp(*name, self) != 0) r = tell(other, *name, true);
  }
  for (char** name = names; name && *name; ++name) std::free(*name);
  std::free(names);
  sd_bus_message_unref(reply);
  if (r >= 0) r = sd_bus_flush(other);
  sd_bus_flush_close_unref(other);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quiet_service KIND on|off [NOTICE-FILE]\n");
    return 2;
  }
  for (const auto& k : kKinds)
    if (k.name == argv[1]) kind = &k;
  if (!kind) return fail("no such kind", -EINVAL);
  quiet = std::string_view{argv[2]} == "on";
  if (argc > 3) noticeFile = argv[3];

  sd_bus* bus = nullptr;
  if (int r = kind->name == "logind" ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus); r < 0)
    return fail("connecting", r);
  if (kind->service) {
    const sd_bus_vtable* table = kind->name == "kde"             ? kKdeTable
                                 : kind->name == "gnome-session" ? kSessionTable
                                 : kind->name == "portal"        ? kPortalTable
                                 : kind->name == "logind"        ? kLogindTable
                                                                 : kPortalV1Table;
    if (int r = sd_bus_add_object_vtable(bus, nullptr, kind->path, kind->interface, table, nullptr);
        r < 0)
      return fail("adding the object", r);
    if (int r = sd_bus_request_name(bus, kind->service, 0); r < 0) return fail("owning", r);
  }
  std::cout << "ready" << std::endl;

  std::string line;
  for (;;) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    sd_bus_flush(bus);
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
    if (!std::getline(std::cin, line) || line == "quit") break;
    int r = 0;
    if (line == "on" || line == "off") {
      r = changeTo(bus, line == "on");
    } else if (line == "impostor on") {
      r = impostor();
    }
    if (r < 0) return fail(line.c_str(), r);
    sd_bus_flush(bus);
    std::cout << "done" << std::endl;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
