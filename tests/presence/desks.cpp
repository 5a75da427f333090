/*
 * Starts real desktop servers for the idle source tests and makes user input on them from separate
 * processes. startDesk picks an Xvfb desk or a compositor desk, and each constructor sets up the
 * environment through which the source and the input program find the server. A timed burst runs
 * between startActivity and endActivity, which must be called in that order, since the second
 * collects the first's result. Failures surface as exceptions.
 */
#include "desks.h"

#include <stdexcept>

#include "presence/idle_source_gnome.h"
#include "presence/idle_source_wayland.h"
#include "presence/idle_source_x11.h"

namespace ovela::test {
namespace {

using std::chrono::milliseconds;

constexpr auto kStartLimit = milliseconds{5000};
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kGap = milliseconds{100};

// Whole gaps only: 250 ms gives 2, and anything under 100 ms gives 0.
int gapsIn(milliseconds time) { return static_cast<int>(time / kGap); }

class X11Desk : public Desk {
 public:
  // The X11 source declines when $WAYLAND_DISPLAY is set, so it is cleared first. `scratch` is
  // kept by reference and must outlive the desk.
  explicit X11Desk(const Scratch& scratch) : scratch_{scratch} {
    ::unsetenv("WAYLAND_DISPLAY");
    display_ = std::make_unique<Display>(scratch);
  }
  std::string_view sourceName() const override { return "x11"; }
  IdleSourceOpener opener() const override { return openX11IdleSource; }
  void input(PresenceRun&) override { moveMouse(1)->wait(milliseconds{2000}); }
  void startActivity(milliseconds time) override { mover_ = moveMouse(gapsIn(time)); }
  void endActivity() override {
    // A timeout gives -1, so a burst still running after kStartLimit throws too.
    if (mover_->wait(kStartLimit) != 0) throw std::runtime_error("xdotool failed");
  }
  void stopServer() override { display_.reset(); }

 private:
  // One xdotool process for all the moves, kGap apart.
  std::unique_ptr<Program> moveMouse(int moves) {
    std::vector<std::string> argv{"xdotool"};
    for (int i = 0; i < moves; ++i) {
      // This is kGap in seconds, so the two must change together. Two moves give "mousemove 10 10
      // sleep 0.1 mousemove 11 10".
      if (i > 0) argv.insert(argv.end(), {"sleep", "0.1"});
      // A move to where the pointer is would be no input.
      argv.insert(argv.end(), {"mousemove", std::to_string(10 + moves_++ % 2), "10"});
    }
    return std::make_unique<Program>(argv, scratch_.dir() / "xdotool.log");
  }

  const Scratch& scratch_;
  std::unique_ptr<Display> display_;
  std::unique_ptr<Program> mover_;
  // Kept across calls, so after a single move to x 10 the next call starts at 11.
  int moves_ = 0;
};

// A compositor on a private session bus, with a helper that makes input.
class CompositorDesk : public Desk {
 public:
  CompositorDesk(const Scratch& scratch, Compositor::Kind kind) : kind_{kind} {
    ::unsetenv("DISPLAY");
    bus_ = std::make_unique<PrivateBus>(scratch, PrivateBus::Kind::session);
    compositor_ = std::make_unique<Compositor>(scratch, *bus_, kind);
    std::vector<std::string> helper{kPython, OVELA_PRESENCE_DIR "/remote_input.py"};
    if (kind == Compositor::Kind::kwin) {
      // Must come before the helper starts: it inherits this environment and finds KWin through
      // $WAYLAND_DISPLAY.
      compositor_->useForTest();
      helper = {kKWinActivity};
    } else {
      ::unsetenv("WAYLAND_DISPLAY");
    }
    helper_ = std::make_unique<Program>(helper, scratch.dir() / "input.log",
                                        Program::output | Program::input);
    // readLine gives an empty string at the limit, so silence fails like a "failed: ..." line.
    if (helper_->readLine(kStartLimit) != "ready")
      throw std::runtime_error("the input helper did not start");
  }
  std::string_view sourceName() const override {
    return kind_ == Compositor::Kind::kwin ? "wayland" : "gnome";
  }
  IdleSourceOpener opener() const override {
    return kind_ == Compositor::Kind::kwin ? IdleSourceOpener{openWaylandIdleSource}
                                           : IdleSourceOpener{openGnomeIdleSource};
  }
  void input(PresenceRun& run) override { answered(run.ask(*helper_, command())); }
  void startActivity(milliseconds time) override {
    const std::string many = kind_ == Compositor::Kind::kwin ? "activities " : "moves ";
    // For 1000 ms KWin's helper gets "activities 10 100". The answer stays unread until
    // endActivity(); otherwise the next command would take it for its own.
    helper_->write(many + std::to_string(gapsIn(time)) + " " + std::to_string(kGap.count()) + "\n");
  }
  void endActivity() override { answered(helper_->readLine(kStartLimit)); }
  void stopServer() override {
    // The helper is a client of the compositor, so it ends first; no input can be made afterwards.
    helper_.reset();
    compositor_->stop();
  }

 private:
  const char* command() const { return kind_ == Compositor::Kind::kwin ? "activity" : "move"; }
  static void answered(const std::string& answer) {
    if (answer != "done") throw std::runtime_error("the input helper answered: " + answer);
  }

#ifdef OVELA_KWIN_ACTIVITY
  static constexpr const char* kKWinActivity = OVELA_KWIN_ACTIVITY;
#else
  static constexpr const char* kKWinActivity = "ovela-kwin-activity";
#endif
  Compositor::Kind kind_;
  // Destroyed in reverse order: helper, compositor, then the bus they run on.
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Compositor> compositor_;
  std::unique_ptr<Program> helper_;
};

}  // namespace

std::string missingForDesk(std::string_view kind) {
  if (kind == "x11") return missingProgram({"Xvfb", "xdotool"});
  if (kind == "gnome") return missingProgram({"dbus-daemon", "dbus-send", "mutter", kPython});
#ifndef OVELA_KWIN_ACTIVITY
  // Built without the KWin helper, this desk is always reported as missing, so the fallback
  // program name above only has to compile.
  return "plasma-wayland-protocols";
#else
  return missingProgram({"dbus-daemon", "dbus-send", "/usr/bin/kwin_wayland"});
#endif
}

std::unique_ptr<Desk> startDesk(std::string_view kind, const Scratch& scratch) {
  if (kind == "x11") return std::make_unique<X11Desk>(scratch);
  return std::make_unique<CompositorDesk>(
      scratch, kind == "gnome" ? Compositor::Kind::mutter : Compositor::Kind::kwin);
}

}  // namespace ovela::test
