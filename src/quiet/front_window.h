// Whether a full-screen window is in front, from what the display tells of
// its windows, kept apart from the display's calls so that the rule reads in
// one place: on X11, the window the root names active
// (`_NET_ACTIVE_WINDOW`) has the full-screen state (`_NET_WM_STATE_FULLSCREEN`
// in its `_NET_WM_STATE`); on Wayland, some toplevel is both activated and
// fullscreen, as the compositor's last complete report ("done") says.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace ovela {

// X11: the active window and its full-screen state. Events about a window
// that is no longer the active one (still queued when the root moved on)
// change nothing.
class ActiveWindow {
 public:
  using Window = std::uint64_t;  // an X window id; 0 for none
  struct Move {
    Window from = 0;  // stop watching (0: none)
    Window to = 0;    // watch and read its state (0: none)
  };

  // The root names `window` active. A different window than before is a
  // move: its state is unknown (not full screen) until read.
  std::optional<Move> activate(Window window);
  // `window`'s state was read or changed.
  void state(Window window, bool fullscreen);
  Window active() const { return active_; }
  bool quiet() const { return active_ != 0 && fullscreen_; }

 private:
  Window active_ = 0;
  bool fullscreen_ = false;
};

// Wayland: every toplevel's states. A toplevel's new states count from its
// "done"; a closed toplevel counts no more.
class Toplevels {
 public:
  using Id = std::uintptr_t;
  void pending(Id toplevel, bool activated, bool fullscreen);
  void done(Id toplevel);
  void closed(Id toplevel);
  bool quiet() const;

 private:
  struct States {
    bool activated = false;
    bool fullscreen = false;
  };
  struct Toplevel {
    States pending;
    States current;
  };
  std::map<Id, Toplevel> toplevels_;
};

}  // namespace ovela
