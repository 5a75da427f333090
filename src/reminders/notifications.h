// What the reminders need from the desktop's notification service: show a
// notice for a kind of reminder, hear which of its buttons was pressed, and
// take it back. A notice stays on screen until it is pressed, closed or
// taken back: the user may be away for a while. The desktop notifier (the session bus's
// org.freedesktop.Notifications) implements it; tests use a recording one.
// Every call is made, and every callback runs, on the host's main loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovela {

struct NoticeAction {
  std::string key;    // "done" or "later"
  std::string label;  // in the page's language
};

struct Notice {
  std::string kind;  // "eye", "mindful", "tears", "nap" or "countdown"
  std::string title;
  std::string body;  // plain text; the notifier escapes what the service would read as markup
  std::vector<NoticeAction> actions;
  // Shown without sound (a tear dose while the user must not be disturbed).
  bool silent = false;
};

class Notifications {
 public:
  // `key` is an action's key, or "default" when the notice itself was clicked.
  using OnAction = std::function<void(std::string_view key)>;
  virtual ~Notifications() = default;

  // Shows `notice`, replacing one shown for the same kind. `onAction` runs
  // at most once, for the first press, after which the notifier closes the
  // notice itself; until a press it stays until withdraw().
  virtual void show(const Notice& notice, OnAction onAction) = 0;
  // Takes the kind's notice off the screen, if one is shown.
  virtual void withdraw(std::string_view kind) = 0;
};

}  // namespace ovela
