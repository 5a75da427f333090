// User activity for KWin in a test: KWin's virtual backend has no input
// devices, but its org_kde_kwin_idle protocol lets a client simulate user
// activity, which KWin treats as input (it resets every idle timer,
// ext-idle-notify's too). Prints "ready" once connected; then each line it
// reads is done, and answered "done" once KWin has it:
//   activity                one simulated activity
//   activities N GAP_MS     N of them, GAP_MS apart
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "idle-client-protocol.h"

namespace {

struct Globals {
  org_kde_kwin_idle* idle = nullptr;
  wl_seat* seat = nullptr;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t id, const char* interface,
              std::uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0)
    globals->idle = static_cast<org_kde_kwin_idle*>(
        wl_registry_bind(registry, id, &org_kde_kwin_idle_interface, 1));
  else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat)
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistry{onGlobal, onGlobalRemove};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::puts("failed: no Wayland display");
    return 1;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &globals);
  wl_display_roundtrip(display);
  if (!globals.idle || !globals.seat) {
    std::puts("failed: no org_kde_kwin_idle or seat");
    return 1;
  }
  org_kde_kwin_idle_timeout* timeout =
      org_kde_kwin_idle_get_idle_timeout(globals.idle, globals.seat, 3'600'000);
  wl_display_roundtrip(display);
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words{line};
    std::string command;
    int count = 1;
    int gapMs = 0;
    words >> command >> count >> gapMs;
    bool ok = command == "activity" || command == "activities";
    for (int i = 0; ok && i < count; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds{gapMs});
      org_kde_kwin_idle_timeout_simulate_user_activity(timeout);
      ok = wl_display_roundtrip(display) >= 0;
    }
    std::cout << (ok ? "done" : "failed: the compositor went away") << std::endl;
  }
  org_kde_kwin_idle_timeout_release(timeout);
  wl_display_disconnect(display);
  return 0;
}
