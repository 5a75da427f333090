// A desktop for the idle sources' shared tests: the real server a source
// talks to, started for the test, and a way to make the user's input on it.
//   x11:   Xvfb; input from xdotool.
//   gnome: mutter --headless on a private session bus; input through its
//          RemoteDesktop interface from remote_input.py.
//   kwin:  KWin's virtual backend on a private session bus; its simulated
//          user activity (ovela-kwin-activity), the input it takes headless.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop_parts.h"
#include "presence/idle_source.h"
#include "presence_run.h"

namespace ovela::test {

class Desk {
 public:
  virtual ~Desk() = default;
  // "x11", "gnome" or "wayland": the source's name.
  virtual std::string_view sourceName() const = 0;
  virtual IdleSourceOpener opener() const = 0;
  // One input, while `run`'s loop runs.
  virtual void input(PresenceRun& run) = 0;
  // Input every 100 ms for `time`, from outside the test's process, so that
  // the loop can run meanwhile (in this thread or another); endActivity()
  // waits until it is over.
  virtual void startActivity(std::chrono::milliseconds time) = 0;
  virtual void endActivity() = 0;
  // Ends the server the source talks to.
  virtual void stopServer() = 0;
};

// The first program the desk needs that is not installed, or empty.
std::string missingForDesk(std::string_view kind);
// Starts the desk (the test fails when it does not start).
std::unique_ptr<Desk> startDesk(std::string_view kind, const Scratch& scratch);

}  // namespace ovela::test
