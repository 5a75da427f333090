/*
 * Starts the real desktop services a test needs as child processes and ends them again. Program
 * does the spawning, piping and reaping; the display, bus, login and compositor classes each hold
 * one or more Programs and return from their constructors only once the service has shown that it
 * is ready, or throw with its log. The display and the buses also publish their addresses in the
 * test's own environment, which is copied at each spawn, so they must be started before the
 * programs that are to find them.
 */
#include "desktop_parts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace ovela::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: each part is ready in well under a second even on a busy
// machine.
constexpr auto kReadyLimit = std::chrono::seconds{10};
// How long a program has to end after SIGTERM before its destructor sends SIGKILL.
constexpr auto kEndLimit = std::chrono::seconds{3};

// The test's environment with `overrides` ("NAME=value") put over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  // Keyed by the text before the first '=', so a later entry replaces an earlier one: "DISPLAY=:7"
  // in the overrides takes the place of "DISPLAY=:0" and the name appears once.
  std::map<std::string, std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry{*e};
    entries[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : overrides) entries[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> list;
  for (auto& [name, entry] : entries) list.push_back(std::move(entry));
  return list;
}

// The argument or environment list in the form exec takes, ended by a null pointer. The pointers
// lead into `strings`, which must outlive the list and stay unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

// Closes both ends of the pipes on every path out of the constructor; the
// ends kept are taken out first.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller and leaves -1 behind, which the destructor skips.
  int take(int end) { return std::exchange(fds[end], -1); }
};

}  // namespace

// A constructor that throws never runs ~Program, so the descriptors stay with the Pipe objects
// until the spawn has succeeded. Standard error goes to `log`; standard output goes there too
// unless `output` is asked for.
Program::Program(std::vector<std::string> args, const fs::path& log, int pipes,
                 const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = environmentWith(extraEnv);
  std::vector<char*> envp = pointers(env);
  std::vector<char*> argv = pointers(args);
  Pipe out;
  Pipe in;
  if ((pipes & output) && ::pipe2(out.fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if ((pipes & input) && ::pipe2(in.fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes & input) {
    // Both pipe ends are close-on-exec, but the copy dup2 makes is not, so the program keeps just
    // the end placed on its standard descriptor.
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in the order they were added: descriptor 2 must already be the log when it is
  // copied to 1.
  posix_spawn_file_actions_adddup2(&actions, (pipes & output) ? out.fds[1] : 2, 1);
  // Without this a program would hold open whatever the test has open that
  // is not close-on-exec (and a pipe of another program's, which then never
  // sees its end).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int error = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
  // Only the test's ends are kept. The program's ends close with the Pipe objects on return; if
  // the test kept the writing end of `out`, reading would never see the end of the stream.
  out_ = out.take(0);
  in_ = in.take(1);
}

// Closing the pipes first lets a program that reads its input see the end of it before SIGTERM
// arrives.
Program::~Program() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  // wait() gives -1 both for a program still running and for one ended by a signal, as SIGTERM
  // itself may do. `reaped_` tells them apart: once the program is reaped its pid may belong to
  // another process and must not be signalled.
  if (wait(kEndLimit) == -1 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Appends one chunk of output to `buffered_`. False means the deadline passed, the stream ended or
// there is no output pipe; callers do not learn which.
bool Program::readMore(Clock::time_point deadline) {
  // Rounded up, so that 0.4 ms left waits 1 ms instead of giving up early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd ready{out_, POLLIN, 0};
  // One look even when the time is up, for what is already there.
  const int wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  if (out_ < 0 || ::poll(&ready, 1, wait) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffered_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Returns one line without its newline and keeps what follows for the next call: from "ab\ncd" it
// returns "ab" and leaves "cd". An empty result means an empty line or no whole line in time; in
// the second case the partial text stays buffered.
std::string Program::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!buffered_.contains('\n'))
    if (!readMore(deadline)) return {};
  const std::size_t end = buffered_.find('\n');
  std::string line = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  return line;
}

// Collects output until the program closes it or the limit passes, and returns what has arrived
// either way, including text left over from readLine().
std::string Program::readAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (readMore(deadline)) {
  }
  return std::exchange(buffered_, {});
}

// True only when one write took the whole text; a partial write counts as failure and is not
// continued.
bool Program::write(std::string_view text) {
  return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The exit status, or -1 when the program is still running at the limit or was ended by a signal.
// It may be called again after the end.
int Program::wait(std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended =
      pollUntil([&] { return reaped_ || ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) return -1;
  // A process can be reaped only once. On a later call `status` was never filled in, so the stored
  // result is returned instead.
  if (!reaped_) {
    reaped_ = true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return exitStatus_;
}

bool desktopRequired() {
  const char* required = std::getenv("OVELA_REQUIRE_DESKTOP");
  return required && std::string_view{required} == "1";
}

// Returns the first program that cannot be executed, or an empty string when all are found. Names
// starting with '/' are checked as they stand, others in each PATH folder; empty PATH entries are
// skipped.
std::string missingProgram(const std::vector<std::string>& programs) {
  const char* path = std::getenv("PATH");
  for (const auto& program : programs) {
    bool found = program.starts_with('/') && ::access(program.c_str(), X_OK) == 0;
    std::istringstream dirs{path ? path : "/usr/bin:/bin"};
    for (std::string dir; !found && std::getline(dirs, dir, ':');)
      found = !dir.empty() && ::access((fs::path{dir} / program).c_str(), X_OK) == 0;
    if (!found) return program;
  }
  return {};
}

// The condition is tried before the clock is looked at, so it runs at least once even with a zero
// limit. The limit does not interrupt `done`, so a slow condition can overrun it.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return true;
}

// A file that cannot be opened gives an empty string, so a missing log does not hide the error it
// was to be quoted in.
std::string readText(const fs::path& path) {
  std::ifstream in{path};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// With -displayfd 1, Xvfb picks a free display itself and prints its number once it is ready, so
// reading the line is also the wait for startup. A printed "7" becomes ":7".
Display::Display(const Scratch& scratch)
    : xvfb_{
          {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
          scratch.dir() / "xvfb.log",
          Program::output} {
  const std::string number = xvfb_.readLine(kReadyLimit);
  if (number.empty())
    throw std::runtime_error("Xvfb printed no display number: " +
                             readText(scratch.dir() / "xvfb.log"));
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
}

PrivateBus::PrivateBus(const Scratch& scratch, Kind kind, std::filesystem::path services)
    : kind_{kind}, dir_{scratch.dir()}, services_{std::move(services)} {
  start();
}

// The old daemon must be gone before start() removes its socket and has a new one listen on the
// same path.
void PrivateBus::restart() {
  daemon_.reset();
  start();
}

void PrivateBus::start() {
  const bool system = kind_ == Kind::system;
  const fs::path config = dir_ / (system ? "system-bus.conf" : "session-bus.conf");
  const fs::path log = dir_ / (system ? "system-bus.log" : "session-bus.log");
  const fs::path socket = dir_ / (system ? "system_bus" : "session_bus");
  // A daemon that was ended leaves its socket behind.
  fs::remove(socket);
  // No <servicedir> unless asked: nothing is started on demand.
  const std::string serviceDir =
      services_.empty() ? "" : "<servicedir>" + services_.string() + "</servicedir>";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it. The open policy lets the test's programs own well-known names and call
  // one another whichever user they run as.
  std::ofstream{config}
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
         "Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>"
      << (system ? "system" : "session") << "</type><listen>unix:path=" << socket.string()
      << "</listen>" << serviceDir
      << "<auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/>"
         "</policy></busconfig>\n";
  // --nofork keeps the daemon in the process that Program started, so ending that process ends the
  // bus.
  daemon_ = std::make_unique<Program>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                               "--nopidfile", "--print-address=1"},
      log, Program::output);
  // The daemon prints its address when it is listening, so no separate wait is needed.
  address_ = daemon_->readLine(kReadyLimit);
  if (address_.empty())
    throw std::runtime_error("dbus-daemon printed no address: " + readText(log));
  ::setenv(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

std::string PrivateBus::envEntry() const {
  return (kind_ == Kind::system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") +
         address_;
}

// Asks the bus through a dbus-send process of its own. A failed call prints no "boolean true" and
// so counts as no owner, which lets pollUntil() simply ask again.
bool PrivateBus::hasOwner(const std::string& name) const {
  Program ask{{"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
              dir_ / "dbus-send.log",
              Program::output};
  return ask.readAll(kReadyLimit).contains("boolean true");
}

namespace {
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kLogind = "/lib/systemd/systemd-logind";
}  // namespace

std::string PrivateLogind::missing() {
  return missingProgram({"dbus-daemon", "dbus-send", kPython, kLogind, "unshare"});
}

// The order matters: the bus sets the system bus address that both programs inherit, and logind
// calls systemd over that bus, so the mock must own its name before logind starts.
PrivateLogind::PrivateLogind(const Scratch& scratch)
    : bus_{std::make_unique<PrivateBus>(scratch, PrivateBus::Kind::system)} {
  systemd_ = std::make_unique<Program>(
      std::vector<std::string>{kPython, "-m", "dbusmock", "--system", "--template", "systemd"},
      scratch.dir() / "systemd.log");
  if (!pollUntil([&] { return bus_->hasOwner("org.freedesktop.systemd1"); }, kReadyLimit))
    throw std::runtime_error("python3-dbusmock's systemd did not start: " +
                             readText(scratch.dir() / "systemd.log"));
  // Stands in for /sys/power/state, where logind looks up the sleep states the kernel offers. The
  // result then does not depend on the machine, and a write to that path lands in this file.
  const auto state = scratch.dir() / "power-state";
  std::ofstream{state} << "freeze mem disk\n";
  // The private mount namespace keeps the tmpfs and the bind mount invisible to the rest of the
  // machine. The state file's path arrives as $0 of the shell script. `exec` replaces the shell
  // with logind, so signals sent to this Program reach logind itself.
  logind_ = std::make_unique<Program>(
      std::vector<std::string>{
          "unshare", "-m", "--propagation", "private", "sh", "-c",
          "mount -n -t tmpfs tmpfs /run/systemd && "
          "mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users "
          "/run/systemd/inhibit && mount -n --bind \"$0\" /sys/power/state && exec " +
              std::string{kLogind},
          state.string()},
      scratch.dir() / "logind.log");
  if (!pollUntil([&] { return bus_->hasOwner("org.freedesktop.login1"); }, kReadyLimit))
    throw std::runtime_error("logind did not start: " + readText(scratch.dir() / "logind.log"));
}

Compositor::Compositor(const Scratch& scratch, const PrivateBus& session, Kind kind)
    : runtime_{scratch.dir() / "runtime"}, display_{"ovela-presence"} {
  fs::create_directory(runtime_);
  // The runtime directory must belong to the user alone, as XDG_RUNTIME_DIR requires.
  fs::permissions(runtime_, fs::perms::owner_all);
  const std::vector<std::string> env{
      "XDG_RUNTIME_DIR=" + runtime_.string(), session.envEntry(), "HOME=" + scratch.dir().string(),
      "XDG_CONFIG_HOME=" + (scratch.dir() / "config").string(), "QT_QPA_PLATFORM=offscreen"};
  if (kind == Kind::mutter) {
    program_ = std::make_unique<Program>(
        std::vector<std::string>{"mutter", "--headless", "--virtual-monitor", "640x480",
                                 "--wayland-display=" + display_},
        scratch.dir() / "mutter.log", Program::none, env);
    // Mutter is ready when the idle monitor's name is on the session bus; KWin, below, when its
    // Wayland socket exists.
    if (!pollUntil([&] { return session.hasOwner("org.gnome.Mutter.IdleMonitor"); }, kReadyLimit))
      throw std::runtime_error("mutter did not start: " + readText(scratch.dir() / "mutter.log"));
    return;
  }
  // A copy of the program has no file capabilities, which a process that
  // may not gain privileges cannot be started with.
  const fs::path kwin = scratch.dir() / "kwin_wayland";
  // copy_file throws when the target exists, so one scratch directory serves a single KWin.
  fs::copy_file("/usr/bin/kwin_wayland", kwin);
  program_ = std::make_unique<Program>(
      std::vector<std::string>{kwin.string(), "--virtual", "--no-lockscreen",
                               "--no-global-shortcuts", "--socket", display_},
      scratch.dir() / "kwin.log", Program::none, env);
  if (!pollUntil([&] { return fs::exists(runtime_ / display_); }, kReadyLimit))
    throw std::runtime_error("KWin did not start: " + readText(scratch.dir() / "kwin.log"));
}

// For the `extraEnv` of a Program that is to connect to this compositor; useForTest() sets the
// same two variables in the test process itself.
std::vector<std::string> Compositor::clientEnv() const {
  return {"XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + display_};
}

void Compositor::useForTest() const {
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
}

}  // namespace ovela::test
