/*
 * Holds what decides quiet on each display system: callers feed in window events as they come and
 * read quiet() afterwards.
 */
#include "quiet/front_window.h"

#include <algorithm>

namespace ovela {

std::optional<ActiveWindow::Move> ActiveWindow::activate(Window window) {
  if (window == active_) return std::nullopt;
  const Move move{active_, window};
  active_ = window;
  // The former window's flag must not count for the new one before state() is called for it.
  fullscreen_ = false;
  return move;
}

void ActiveWindow::state(Window window, bool fullscreen) {
  if (window != 0 && window == active_) fullscreen_ = fullscreen;
}

void Toplevels::pending(Id toplevel, bool activated, bool fullscreen) {
  toplevels_[toplevel].pending = {activated, fullscreen};
}

void Toplevels::done(Id toplevel) {
  // A toplevel without any pending() yet has no entry and stays unknown.
  if (const auto it = toplevels_.find(toplevel); it != toplevels_.end())
    it->second.current = it->second.pending;
}

void Toplevels::closed(Id toplevel) { toplevels_.erase(toplevel); }

bool Toplevels::quiet() const {
  return std::ranges::any_of(toplevels_, [](const auto& entry) {
    return entry.second.current.activated && entry.second.current.fullscreen;
  });
}

}  // namespace ovela
