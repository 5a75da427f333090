// The Wayland full-screen source against a real wlroots compositor: sway
// on its headless backend, with windows of a small xdg-shell client, put in
// full screen and in front by sway's own commands (swaymsg). sway refuses
// to run as root, so it runs as nobody; the test, as root, reaches its
// sockets all the same.
#include "quiet/fullscreen_wayland.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_parts.h"
#include "other_user.h"
#include "screen_run.h"
#include "temp_folder.h"

namespace ovela::test {
namespace fs = std::filesystem;
namespace {

using std::chrono::milliseconds;

constexpr auto kStartLimit = milliseconds{5000};
constexpr auto kSettle = milliseconds{300};

// sway on a Wayland display of its own, in a runtime folder of nobody's.
class Sway {
 public:
  // The runtime folder is not in the scratch folder, which only root may
  // enter.
  explicit Sway(const Scratch& scratch)
      : folder_{"ovela-sway"}, runtime_{folder_.path()}, log_{scratch.dir() / "swaymsg.log"} {
    const fs::path config = runtime_ / "config";
    std::ofstream{config} << "output HEADLESS-1 resolution 800x600\nxwayland disable\n";
    for (const auto& path : {runtime_, config}) {
      if (::chown(path.c_str(), kOtherUid, kOtherGid) != 0)
        throw std::runtime_error("cannot give the runtime folder to nobody");
    }
    ::chmod(runtime_.c_str(), 0700);
    sway_ = std::make_unique<Program>(
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "sway", "-c", config.string()},
        scratch.dir() / "sway.log", Program::none,
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime_.string(),
                                 "HOME=" + runtime_.string(), "WLR_BACKENDS=headless",
                                 "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                                 "WAYLAND_DISPLAY=", "DISPLAY="});
    if (!pollUntil([&] { return find(); }, kStartLimit))
      throw std::runtime_error("sway did not start: " + readText(scratch.dir() / "sway.log"));
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
    ::unsetenv("DISPLAY");
  }

  // Runs one of sway's commands; whether sway did it.
  bool command(const std::string& what) {
    Program msg{{"swaymsg", "-s", ipc_, what}, log_};
    return msg.wait(kStartLimit) == 0;
  }
  void stop() { sway_.reset(); }

 private:
  // The display's and the command socket's names, once sway made both.
  bool find() {
    for (const auto& entry : fs::directory_iterator{runtime_}) {
      const std::string name = entry.path().filename();
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) display_ = name;
      if (name.starts_with("sway-ipc.")) ipc_ = entry.path();
    }
    return !display_.empty() && !ipc_.empty();
  }

  TempFolder folder_;
  fs::path runtime_;
  fs::path log_;
  std::string display_;
  std::string ipc_;
  std::unique_ptr<Program> sway_;
};

class WaylandFullscreen : public ::testing::Test {
 protected:
  void SetUp() override {
    OVELA_SKIP_IF_MISSING(missingProgram({"sway", "swaymsg", "setpriv"}));
    if (const std::string why = otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    sway_ = std::make_unique<Sway>(scratch_);
  }
  // A window with app id `name`, mapped.
  void open(const std::string& name) {
    auto window = std::make_unique<Program>(std::vector<std::string>{OVELA_WAYLAND_WINDOW, name},
                                            scratch_.dir() / (name + ".log"), Program::output);
    ASSERT_EQ(window->readLine(kStartLimit), "ready") << readText(scratch_.dir() / (name + ".log"));
    windows_[name] = std::move(window);
  }

  Scratch scratch_;
  std::unique_ptr<Sway> sway_;
  std::map<std::string, std::unique_ptr<Program>> windows_;
};

struct Step {
  std::string command;  // sway's, or "close NAME" (the client ends)
  bool quiet;
};

TEST_F(WaylandFullscreen, QuietWhileAWindowInFrontIsInFullScreen) {
  open("a");
  open("b");
  ScreenRun run{openWaylandFullscreenSource};
  ASSERT_TRUE(run.runUntilOpened());
  ASSERT_TRUE(run.opened()) << run.declined().value_or("");
  EXPECT_TRUE(run.changes().empty());
  const std::vector<Step> steps{
      {"[app_id=a] focus", false}, {"fullscreen enable", true},
      {"workspace 2", false},  // another workspace in front: a is not activated
      {"workspace 1", true},       {"fullscreen disable", false},  // full screen left
      {"fullscreen enable", true}, {"close a", false},             // the window goes
  };
  for (const auto& step : steps) {
    const auto told = run.changes().size();
    if (step.command.starts_with("close ")) {
      windows_.erase(step.command.substr(6));
    } else {
      ASSERT_TRUE(sway_->command(step.command)) << step.command;
    }
    if (step.quiet == run.quiet()) {
      run.runFor(kSettle);
      EXPECT_EQ(run.changes().size(), told) << step.command << " told a change";
    } else {
      EXPECT_TRUE(run.runUntilQuiet(step.quiet)) << step.command;
    }
  }
  EXPECT_FALSE(run.lost());
}

TEST_F(WaylandFullscreen, AFullScreenWindowInFrontAtTheOpeningIsTold) {
  open("a");
  ASSERT_TRUE(sway_->command("[app_id=a] fullscreen enable"));
  ScreenRun run{openWaylandFullscreenSource};
  ASSERT_TRUE(run.runUntilQuiet(true));
  EXPECT_TRUE(run.opened());
  EXPECT_EQ(run.changes(), std::vector<bool>{true});
}

TEST_F(WaylandFullscreen, ACompositorThatGoesAwayLosesTheSource) {
  ScreenRun run{openWaylandFullscreenSource};
  ASSERT_TRUE(run.runUntilOpened());
  ASSERT_TRUE(run.opened()) << run.declined().value_or("");
  windows_.clear();
  sway_->stop();
  ASSERT_TRUE(run.runUntil([&] { return run.lost().has_value(); }));
  EXPECT_TRUE(run.lost()->starts_with("the compositor closed the connection")) << *run.lost();
}

}  // namespace
}  // namespace ovela::test

namespace ovela::test {
namespace {

// A Wayland socket that never accepts: the kernel completes the connection,
// and the compositor's answer never comes.
class SilentCompositor {
 public:
  SilentCompositor() : folder_{"ovela-silent-wayland"} {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder_.path() / "wayland-0").string();
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path);
  }
  ~SilentCompositor() { ::close(fd_); }
  const fs::path& runtime() const { return folder_.path(); }

 private:
  TempFolder folder_;
  int fd_ = -1;
};

TEST(WaylandFullscreenDeclines, WithoutACompositorOrOneThatNeverAnswers) {
  ::unsetenv("WAYLAND_DISPLAY");
  {
    ScreenRun run{openWaylandFullscreenSource};
    ASSERT_TRUE(run.runUntilOpened(milliseconds{1000}));
    EXPECT_EQ(run.declined().value_or(""), "$WAYLAND_DISPLAY is not set");
  }
  SilentCompositor silent;
  ::setenv("XDG_RUNTIME_DIR", silent.runtime().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ScreenRun run{openWaylandFullscreenSource};
  // The loop is not held meanwhile: the limit is a timer of its own.
  run.runFor(milliseconds{200});
  EXPECT_FALSE(run.declined());
  ASSERT_TRUE(run.runUntilOpened(milliseconds{5000}));
  EXPECT_EQ(run.declined().value_or(""), "the compositor did not answer within 3 s");
  ::unsetenv("WAYLAND_DISPLAY");
}

// GNOME's compositor tells no other program its windows' states.
TEST(WaylandFullscreenDeclines, ACompositorWithoutTheProtocol) {
  OVELA_SKIP_IF_MISSING(missingProgram({"mutter", "dbus-daemon"}));
  Scratch scratch;
  PrivateBus bus{scratch, PrivateBus::Kind::session};
  Compositor mutter{scratch, bus, Compositor::Kind::mutter};
  mutter.useForTest();
  ScreenRun run{openWaylandFullscreenSource};
  ASSERT_TRUE(run.runUntilOpened());
  EXPECT_EQ(run.declined().value_or(""),
            "the compositor offers no zwlr_foreign_toplevel_manager_v1");
}

}  // namespace
}  // namespace ovela::test
