// Not a test: one xdg-shell toplevel on $WAYLAND_DISPLAY for the full-screen
// tests, with the app id given as its argument, drawn (a plain shared-memory
// buffer of the size the compositor asks) so that the compositor maps it.
// Prints "ready" once the first frame is committed, then serves until the
// compositor goes or the program is ended.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace {

// What the listeners share, handed to each as its data pointer: the globals bound from the
// registry, the objects made from them, and the size the next drawing uses. 200 by 100 holds until
// the compositor asks for something else.
struct Window {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* shell = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* shellSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_buffer* buffer = nullptr;
  int width = 200;
  int height = 100;
  bool drawn = false;
};

// A buffer of the window's size, filled grey; its memory goes with it.
void draw(Window& window) {
  // XRGB8888 takes four bytes a pixel, so 200 by 100 gives a stride of 800 and a buffer of 80000
  // bytes.
  const int stride = window.width * 4;
  const int size = stride * window.height;
  const int fd = memfd_create("ovela-test-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) return;
  if (void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      pixels != MAP_FAILED) {
    std::memset(pixels, 0x80, size);
    munmap(pixels, size);
  }
  wl_shm_pool* pool = wl_shm_create_pool(window.shm, fd, size);
  // libwayland keeps a duplicate of the descriptor for sending, so this one can be closed before
  // the compositor has read the request.
  close(fd);
  if (window.buffer) wl_buffer_destroy(window.buffer);
  window.buffer = wl_shm_pool_create_buffer(pool, 0, window.width, window.height, stride,
                                            WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive on the compositor's side.
  wl_shm_pool_destroy(pool);
  wl_surface_attach(window.surface, window.buffer, 0, 0);
  wl_surface_damage(window.surface, 0, 0, window.width, window.height);
  // Attach and damage are only pending until this commit applies them together.
  wl_surface_commit(window.surface);
}

// Globals with other names are passed over. One that is never announced leaves its pointer null,
// which `main` checks after the roundtrip.
const wl_registry_listener kRegistry{
    .global =
        [](void* data, wl_registry* registry, std::uint32_t id, const char* interface,
           std::uint32_t) {
          auto& window = *static_cast<Window*>(data);
          if (std::strcmp(interface, wl_compositor_interface.name) == 0)
            window.compositor = static_cast<wl_compositor*>(
                wl_registry_bind(registry, id, &wl_compositor_interface, 4));
          else if (std::strcmp(interface, wl_shm_interface.name) == 0)
            window.shm = static_cast<wl_shm*>(wl_registry_bind(registry, id, &wl_shm_interface, 1));
          else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
            window.shell = static_cast<xdg_wm_base*>(
                wl_registry_bind(registry, id, &xdg_wm_base_interface, 1));
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

// A compositor may treat a client that leaves pings unanswered as hung.
const xdg_wm_base_listener kShell{
    .ping = [](void*, xdg_wm_base* shell,
               std::uint32_t serial) { xdg_wm_base_pong(shell, serial); },
};

// This event closes a configure sequence, so the size is already in `window`. The acknowledgement
// has to precede the commit made in `draw`, which is what ties that frame to this configure.
const xdg_surface_listener kShellSurface{
    .configure =
        [](void* data, xdg_surface* surface, std::uint32_t serial) {
          auto& window = *static_cast<Window*>(data);
          xdg_surface_ack_configure(surface, serial);
          draw(window);
          // Later configures, such as one for full screen, redraw without a second "ready".
          if (!window.drawn) {
            window.drawn = true;
            std::printf("ready\n");
            // Stdout is fully buffered on a pipe, so without the flush a waiting reader would not
            // see the line.
            std::fflush(stdout);
          }
        },
};

// Only stores the size; the shell surface's configure that follows does the drawing. Zero leaves
// the choice to the client, so that dimension keeps its value.
const xdg_toplevel_listener kToplevel{
    .configure =
        [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
          auto& window = *static_cast<Window*>(data);
          if (width > 0) window.width = width;
          if (height > 0) window.height = height;
        },
    .close = [](void*, xdg_toplevel*) {},
    // Not sent: the shell is bound at version 1.
    .configure_bounds = nullptr,
    .wm_capabilities = nullptr,
};

}  // namespace

int main(int argc, char** argv) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::printf("error cannot connect\n");
    return 1;
  }
  Window window;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &window);
  // Returns once the compositor has sent its present globals, so the pointers can be checked.
  wl_display_roundtrip(display);
  if (!window.compositor || !window.shm || !window.shell) {
    std::printf("error the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(window.shell, &kShell, &window);
  window.surface = wl_compositor_create_surface(window.compositor);
  window.shellSurface = xdg_wm_base_get_xdg_surface(window.shell, window.surface);
  xdg_surface_add_listener(window.shellSurface, &kShellSurface, &window);
  window.toplevel = xdg_surface_get_toplevel(window.shellSurface);
  xdg_toplevel_add_listener(window.toplevel, &kToplevel, &window);
  xdg_toplevel_set_app_id(window.toplevel, argc > 1 ? argv[1] : "ovela-test");
  // xdg-shell wants a first commit without a buffer. The compositor answers it with the configure
  // that leads to the first drawing.
  wl_surface_commit(window.surface);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
