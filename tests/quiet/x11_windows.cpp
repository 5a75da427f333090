// Not a test: windows on $DISPLAY for the full-screen tests, made and
// changed on commands read from standard input, one a line, each answered
// with one line once the server has it ("ok", a window id, or "error ...").
//   new                      maps a new window; answers its id
//   destroy ID
//   state ID fullscreen|none sets the window's _NET_WM_STATE, as a window
//                            manager does
//   active ID                sets the root's _NET_ACTIVE_WINDOW (0: none), as
//                            a window manager does
//   blink ID [OTHER]         names no window (or OTHER) active for a moment,
//                            then ID, as a window manager does while the
//                            focus moves
//   wm                       plays the window manager's part of EWMH's check
//                            (_NET_SUPPORTING_WM_CHECK on the root and on a
//                            window of its own)
//   wm-gone                  destroys that window, leaving the root's name
//   ask-fullscreen ID on|off asks the window manager, with EWMH's client
//                            message, to change the window's full screen
//   ask-active ID            asks the window manager to activate the window
//   has-wm                   "yes" once a window manager named itself, else "no"
//   active?                  the id of the window the root names active (0: none)
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

Display* display = nullptr;
Window root = 0;
Window checkWindow = 0;

Atom atom(const char* name) { return XInternAtom(display, name, False); }

void setWindows(Window window, const char* property, Window value) {
  XChangeProperty(display, window, atom(property), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
}

// EWMH's request to the window manager, sent to the root.
void ask(Window window, const char* message, std::array<long, 4> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(message);
  event.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// The root's window property `name`; 0 when it has none.
unsigned long rootWindow(const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  unsigned long window = 0;
  if (XGetWindowProperty(display, root, atom(name), 0, 1, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      count == 1 && format == 32)
    window = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return window;
}

std::string run(const std::string& line) {
  std::istringstream in{line};
  std::string command;
  unsigned long window = 0;
  std::string what;
  in >> command >> window >> what;
  if (command == "new") {
    const Window made = XCreateSimpleWindow(display, root, 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(display, made);
    XSync(display, False);
    return std::to_string(made);
  }
  if (command == "destroy") {
    XDestroyWindow(display, window);
  } else if (command == "state") {
    Atom fullscreen = atom("_NET_WM_STATE_FULLSCREEN");
    XChangeProperty(display, window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&fullscreen), what == "fullscreen" ? 1 : 0);
  } else if (command == "active") {
    setWindows(root, "_NET_ACTIVE_WINDOW", window);
  } else if (command == "blink") {
    setWindows(root, "_NET_ACTIVE_WINDOW", what.empty() ? 0 : std::stoul(what));
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
    setWindows(root, "_NET_ACTIVE_WINDOW", window);
  } else if (command == "wm") {
    checkWindow = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
    setWindows(checkWindow, "_NET_SUPPORTING_WM_CHECK", checkWindow);
    setWindows(root, "_NET_SUPPORTING_WM_CHECK", checkWindow);
  } else if (command == "wm-gone") {
    XDestroyWindow(display, checkWindow);
  } else if (command == "ask-fullscreen") {
    // Add (1) or remove (0) the state; source indication 2: a pager, whose
    // requests window managers follow.
    const long state = static_cast<long>(atom("_NET_WM_STATE_FULLSCREEN"));
    ask(window, "_NET_WM_STATE", {what == "on" ? 1 : 0, state, 0, 2});
  } else if (command == "ask-active") {
    ask(window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0});
  } else if (command == "has-wm") {
    return rootWindow("_NET_SUPPORTING_WM_CHECK") != 0 ? "yes" : "no";
  } else if (command == "active?") {
    return std::to_string(rootWindow("_NET_ACTIVE_WINDOW"));
  } else {
    return "error unknown command " + command;
  }
  XSync(display, False);
  return "ok";
}

}  // namespace

int main() {
  display = XOpenDisplay(nullptr);
  if (!display) {
    std::cout << "error cannot open the display" << std::endl;
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  root = DefaultRootWindow(display);
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) std::cout << run(line) << std::endl;
  XCloseDisplay(display);
}
