/*
 * Starts helper programs as child processes and builds the desktop servers of the tests from them.
 * Program does the fork, exec, piping and reaping. Display, Bus and Compositor each hold one, and
 * their constructors return only once the server has shown that it is ready, or throw. Their logs,
 * configuration and sockets lie in one Scratch, so it has to outlive them. Display and Bus also
 * change the test's own environment, which each Program started later inherits, so the order of
 * starting matters; a Compositor needs its session Bus first.
 */
#include "desktop_parts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ovela::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReadyLimit = std::chrono::seconds{5};
// How long a program has to act on SIGTERM before the destructor turns to SIGKILL.
constexpr auto kEndLimit = std::chrono::seconds{2};

// The test's environment with `overrides` ("NAME=value") put over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry{*e};
    // The key is the text before the first '=', so an override replaces the inherited entry
    // instead of adding a second one of that name: "A=1" with the override "A=2=3" leaves only
    // "A=2=3".
    entries[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : overrides) entries[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> list;
  for (auto& [name, entry] : entries) list.push_back(std::move(entry));
  return list;
}

// The pointers lead into `strings`, which must stay alive and unchanged until exec; the closing
// null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

Program::Program(std::vector<std::string> args, const fs::path& log, int pipes,
                 const std::vector<std::string>& extraEnv) {
  const bool pipeOutput = pipes & output;
  const bool pipeInput = pipes & input;
  // Everything that allocates is built before the fork, because the child may not allocate.
  std::vector<std::string> env = environmentWith(extraEnv);
  std::vector<char*> envp = pointers(env);
  std::vector<char*> argv = pointers(args);
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs the test starts; the copies dup2 makes in
  // the child lack the flag and so survive the exec.
  if (pipeOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipeInput && ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Appending lets output and errors share the log, and lets several runs use one file, as
  // hasOwner() does with dbus-send.log.
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(pipeInput ? inPipe[0] : ::open("/dev/null", O_RDONLY), 0);
    ::dup2(pipeOutput ? outPipe[1] : logFd, 1);
    ::dup2(logFd, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (logFd >= 0) ::close(logFd);
  // The parent drops its copy of the child's end; while it held the writing end open, readLine()
  // would not see the end of output when the program exits.
  if (pipeOutput) {
    ::close(outPipe[1]);
    out_ = outPipe[0];
  }
  if (pipeInput) {
    ::close(inPipe[0]);
    in_ = inPipe[1];
  }
  // Only a failed fork shows here. A program that cannot be executed ends with status 127, which
  // wait() reports, and readLine() then finds no output.
  if (pid_ < 0) throw std::runtime_error("cannot start " + args[0]);
}

Program::~Program() {
  // Closing its input first gives a program that reads until end of file the chance to end by
  // itself.
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  // A program that died from the signal also gives -1, but is reaped by then; without the second
  // test SIGKILL could go to a process id that is no longer its own.
  if (wait(kEndLimit) == -1 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Program::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!buffered_.contains('\n')) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a zero timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{out_, POLLIN, 0};
    // One look even when the time is up, for what is already there.
    const int wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    if (out_ < 0 || ::poll(&ready, 1, wait) <= 0) return {};
    char chunk[1024];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // At the end of output or on an error, text without a closing newline stays in the buffer and
    // is not returned.
    if (n <= 0) return {};
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  // One read may bring several lines; what follows the first newline is kept for the next call.
  const std::size_t end = buffered_.find('\n');
  std::string line = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  return line;
}

bool Program::write(std::string_view text) {
  return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int Program::wait(std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended =
      pollUntil([&] { return reaped_ || ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) return -1;
  if (reaped_) return 0;
  reaped_ = true;
  // An end by a signal has no exit status and gives -1, as running out of time does; `reaped_`
  // tells the two apart.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Scratch::Scratch() {
  // mkdtemp writes the chosen name over the X's in place, hence a string that can be changed.
  std::string pattern = (fs::temp_directory_path() / "ovela-presence-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
}

Scratch::~Scratch() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string missingProgram(const std::vector<std::string>& programs) {
  const char* path = std::getenv("PATH");
  for (const auto& program : programs) {
    bool found = program.starts_with('/') && ::access(program.c_str(), X_OK) == 0;
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; !found && at <= dirs.size();) {
      // For "/a:/b" the pieces are 0 to 2 and 3 to 5, then `at` is 6 and the loop ends. An empty
      // piece, also one after a trailing colon, leaves a relative path and so means the current
      // folder.
      const std::size_t end = std::min(dirs.find(':', at), dirs.size());
      found = ::access((fs::path{dirs.substr(at, end - at)} / program).c_str(), X_OK) == 0;
      at = end + 1;
    }
    if (!found) return program;
  }
  return {};
}

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    // The limit is looked at only after `done` has failed, so `done` runs at least once, even with
    // a limit of zero.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return true;
}

Display::Display(const Scratch& scratch)
    : xvfb_{
          {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
          scratch.dir() / "xvfb.log",
          Program::output} {
  // Xvfb writes the number to descriptor 1, here the pipe, once it can take connections, so the
  // line is also the sign that it is ready; "99" becomes ":99".
  const std::string number = xvfb_.readLine(kReadyLimit);
  if (number.empty()) throw std::runtime_error("Xvfb printed no display number");
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
}

Bus::Bus(const Scratch& scratch, Kind kind) : kind_{kind}, dir_{scratch.dir()} {
  const bool system = kind == Kind::system;
  const fs::path config = dir_ / (system ? "system-bus.conf" : "session-bus.conf");
  // The temporary stream is flushed and closed at the end of this statement, before the daemon
  // reads the file.
  std::ofstream{config}
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
         "Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>"
      << (system ? "system" : "session")
      << "</type><listen>unix:path=" << (dir_ / (system ? "system_bus" : "session_bus")).string()
      << "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/>"
         "</policy></busconfig>\n";
  // Without forking, the daemon keeps the process id that Program knows and signals.
  daemon_ = std::make_unique<Program>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                               "--nopidfile", "--print-address=1"},
      dir_ / (system ? "system-bus.log" : "session-bus.log"), Program::output);
  address_ = daemon_->readLine(kReadyLimit);
  if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
  ::setenv(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

std::string Bus::envEntry() const {
  return (kind_ == Kind::system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") +
         address_;
}

bool Bus::hasOwner(const std::string& name) const {
  Program ask{{"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
              dir_ / "dbus-send.log",
              Program::output};
  // The answer comes after a header line, so each line is looked at until the output ends; a
  // failed call prints no "boolean true" and counts as no owner.
  for (std::string line = ask.readLine(kReadyLimit); !line.empty();
       line = ask.readLine(kReadyLimit))
    if (line.contains("boolean true")) return true;
  return false;
}

Compositor::Compositor(const Scratch& scratch, const Bus& session, Kind kind)
    : runtime_{scratch.dir() / "runtime"}, display_{"ovela-presence"} {
  fs::create_directory(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all);
  // Given to the compositor alone; its own home and configuration folders keep the user's settings
  // out of the test.
  const std::vector<std::string> env{
      "XDG_RUNTIME_DIR=" + runtime_.string(), session.envEntry(), "HOME=" + scratch.dir().string(),
      "XDG_CONFIG_HOME=" + (scratch.dir() / "config").string(), "QT_QPA_PLATFORM=offscreen"};
  if (kind == Kind::mutter) {
    program_ = std::make_unique<Program>(
        std::vector<std::string>{"mutter", "--headless", "--virtual-monitor", "640x480",
                                 "--wayland-display=" + display_},
        scratch.dir() / "mutter.log", Program::none, env);
    if (!pollUntil([&] { return session.hasOwner("org.gnome.Mutter.IdleMonitor"); }, kReadyLimit))
      throw std::runtime_error("mutter did not start");
    return;
  }
  // A copy of the program has no file capabilities, which a process that
  // may not gain privileges cannot be started with.
  const fs::path kwin = scratch.dir() / "kwin_wayland";
  // Throws when the program is not there or the copy already exists, so one Scratch can hold only
  // one KWin.
  fs::copy_file("/usr/bin/kwin_wayland", kwin);
  program_ = std::make_unique<Program>(
      std::vector<std::string>{kwin.string(), "--virtual", "--no-lockscreen",
                               "--no-global-shortcuts", "--socket", display_},
      scratch.dir() / "kwin.log", Program::none, env);
  // KWin counts as ready once its socket appears in the runtime folder.
  if (!pollUntil([&] { return fs::exists(runtime_ / display_); }, kReadyLimit))
    throw std::runtime_error("KWin did not start");
}

std::vector<std::string> Compositor::clientEnv() const {
  return {"XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + display_};
}

void Compositor::useForTest() const {
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
}

}  // namespace ovela::test
