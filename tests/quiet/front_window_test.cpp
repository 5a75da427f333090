// The rule of "a full-screen window is in front", from sequences of what a
// display tells, without a display.
#include "quiet/front_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovela {
namespace {

// X11: "active W" (the root names W), "full W" / "plain W" (W's state).
struct ActiveCase {
  std::string name;
  std::vector<std::string> events;
  bool quiet;
  // Compared with `active()` after the last event; 0 stands for no window.
  ActiveWindow::Window watched;  // the window whose changes are followed
};

// The full-screen state belongs to the active window alone and is forgotten when another takes its
// place. After "active 1", "full 1", "active 2", "active 1" the answer is therefore false until a
// new "full 1" arrives.
TEST(ActiveWindowRule, QuietOnlyWhileTheActiveWindowIsFullScreen) {
  const std::vector<ActiveCase> cases{
      {"nothing active", {}, false, 0},
      {"the active window in full screen", {"active 1", "full 1"}, true, 1},
      {"full screen before it is active is not known", {"full 1", "active 1"}, false, 1},
      {"another window activated", {"active 1", "full 1", "active 2"}, false, 2},
      {"back to it: read again", {"active 1", "full 1", "active 2", "active 1"}, false, 1},
      {"back to it, read again in full screen",
       {"active 1", "full 1", "active 2", "active 1", "full 1"},
       true,
       1},
      {"full screen left", {"active 1", "full 1", "plain 1"}, false, 1},
      {"no window active", {"active 1", "full 1", "active 0"}, false, 0},
      {"a state of the window before, still queued", {"active 1", "active 2", "full 1"}, false, 2},
      {"the same window named again keeps its state", {"active 1", "full 1", "active 1"}, true, 1},
      {"a state for no window", {"full 0"}, false, 0},
  };
  for (const auto& c : cases) {
    ActiveWindow front;
    for (const auto& event : c.events) {
      // Splits at the first space: "full 1" gives the word "full" and window 1.
      const auto space = event.find(' ');
      const std::string what = event.substr(0, space);
      const ActiveWindow::Window window = std::stoul(event.substr(space + 1));
      if (what == "active") {
        front.activate(window);
      } else {
        // Any word but "active" lands here, and any but "full" means not full screen, so a
        // misspelt event would silently act as "plain".
        front.state(window, what == "full");
      }
    }
    // Checked once, after the whole sequence; a case that cares about a step in between needs a
    // shorter sequence of its own.
    EXPECT_EQ(front.quiet(), c.quiet) << c.name;
    EXPECT_EQ(front.active(), c.watched) << c.name;
  }
}

// `activate` returns the move from one window to the next, so that a caller can stop following the
// old window and start on the new one.
TEST(ActiveWindowRule, AMoveSaysWhichWatchEndsAndWhichBegins) {
  ActiveWindow front;
  const auto first = front.activate(7);
  ASSERT_TRUE(first);
  // Nothing was active before, so there is no watch to end.
  EXPECT_EQ(first->from, 0u);
  EXPECT_EQ(first->to, 7u);
  // Naming the same window again returns no move: the watch goes on as it is.
  EXPECT_FALSE(front.activate(7));
  const auto second = front.activate(9);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->from, 7u);
  EXPECT_EQ(second->to, 9u);
}

// Wayland: "T af" (T's pending states: a = activated, f = fullscreen, - =
// neither), "done T", "closed T".
struct ToplevelCase {
  std::string name;
  std::vector<std::string> events;
  bool quiet;
};

// States are held back until that toplevel's "done", and both must hold for the same toplevel.
// After "1 af", "done 1", "1 a" it is still quiet, since the loss of full screen has not been
// applied; a further "done 1" ends it.
TEST(ToplevelsRule, QuietWhileSomeToplevelIsActivatedAndFullScreen) {
  const std::vector<ToplevelCase> cases{
      {"no toplevel", {}, false},
      {"activated and fullscreen", {"1 af", "done 1"}, true},
      {"states count from their done", {"1 af"}, false},
      {"fullscreen behind another", {"1 f", "done 1", "2 a", "done 2"}, false},
      {"activated, not fullscreen", {"1 a", "done 1"}, false},
      {"one of several", {"1 a", "done 1", "2 af", "done 2", "3 -", "done 3"}, true},
      {"deactivated", {"1 af", "done 1", "1 f", "done 1"}, false},
      {"full screen left", {"1 af", "done 1", "1 a", "done 1"}, false},
      {"closed", {"1 af", "done 1", "closed 1"}, false},
      {"a done without new states keeps them", {"1 af", "done 1", "done 1"}, true},
      {"a change waits for its done", {"1 af", "done 1", "1 a"}, true},
      {"a done for an unknown toplevel", {"done 4"}, false},
  };
  for (const auto& c : cases) {
    Toplevels toplevels;
    for (const auto& event : c.events) {
      const auto space = event.find(' ');
      // The word order differs by event: "done 1" has the verb first, while "1 af" has the
      // toplevel first and its states second.
      const std::string first = event.substr(0, space);
      const std::string second = event.substr(space + 1);
      if (first == "done") {
        toplevels.done(std::stoul(second));
      } else if (first == "closed") {
        toplevels.closed(std::stoul(second));
      } else {
        // Each event gives both states anew, so a letter left out clears that state: "1 f" after
        // "1 af" deactivates toplevel 1, and "-" clears both.
        toplevels.pending(std::stoul(first), second.contains('a'), second.contains('f'));
      }
    }
    EXPECT_EQ(toplevels.quiet(), c.quiet) << c.name;
  }
}

}  // namespace
}  // namespace ovela
