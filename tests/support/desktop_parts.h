// The real desktop programs a desktop or presence test runs against, each
// started by the test with its own command, waited for until it is ready,
// and ended by its process id when the test ends: a display (Xvfb), a
// private session or system bus (dbus-daemon), a compositor (mutter or
// KWin) and any other program (a notification service, a bus monitor, a
// helper). Nothing depends on a display number or bus the machine may
// already have. A part that cannot start throws std::runtime_error, with
// what the program said where it said anything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "temp_folder.h"

namespace ovela::test {

// A started program; the destructor ends it (SIGTERM, then SIGKILL) and
// reaps it. Its standard output can be read by the test, or goes to a log
// file with its standard error. It inherits no open file but its three
// standard streams.
class Program {
 public:
  // Which standard streams the test holds the other end of.
  enum Pipes { none = 0, output = 1, input = 2 };
  // `log` takes standard error, and output unless piped; `env` ("NAME=value")
  // goes over the test's own environment. Throws when the program cannot be
  // started (not found, not executable).
  Program(std::vector<std::string> argv, const std::filesystem::path& log, int pipes = none,
          const std::vector<std::string>& env = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output (without its newline); empty after `limit`.
  std::string readLine(std::chrono::milliseconds limit);
  // The output until the program closes it, or what came within `limit`.
  std::string readAll(std::chrono::milliseconds limit);
  // Writes to the program's standard input.
  bool write(std::string_view text);
  // Waits up to `limit` for the program to end by itself; its exit status,
  // or -1 (still running, or ended by a signal).
  int wait(std::chrono::milliseconds limit);

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int exitStatus_ = -1;
};

// A fresh folder for one test ("<tmp>/<prefix>-XXXXXX"), removed with
// everything in it.
class Scratch {
 public:
  explicit Scratch(std::string_view prefix = "ovela-desktop") : folder_{prefix} {}
  const std::filesystem::path& dir() const { return folder_.path(); }

 private:
  test::TempFolder folder_;
};

// The first of `programs` that is not on $PATH (or at its absolute path),
// or empty when all are there.
std::string missingProgram(const std::vector<std::string>& programs);

// Whether a desktop test whose program is missing fails rather than skips:
// $OVELA_REQUIRE_DESKTOP=1, which CI sets (.ci/run), where every program
// the tests start is installed.
bool desktopRequired();

// Skips the test when `missing` (a missingProgram-like answer) names a
// program, or fails it when desktopRequired().
#define OVELA_SKIP_IF_MISSING(missing)                                                    \
  if (const std::string ovelaMissing = (missing); ovelaMissing.empty()) {                 \
  } else if (::ovela::test::desktopRequired())                                            \
    GTEST_FAIL() << ovelaMissing << " is not installed, and $OVELA_REQUIRE_DESKTOP is 1"; \
  else                                                                                    \
    GTEST_SKIP() << ovelaMissing << " is not installed"

// Calls `done` every few milliseconds until it holds or `limit` passes.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Reads a file whole; empty when it is missing.
std::string readText(const std::filesystem::path& path);

// Xvfb on a display it picks itself; sets $DISPLAY for the test.
class Display {
 public:
  explicit Display(const Scratch& scratch);
  const std::string& name() const { return name_; }
  // The server's process, for a test that stops it (SIGSTOP) to see that
  // nothing waits for it.
  pid_t pid() const { return xvfb_.pid(); }

 private:
  Program xvfb_;
  std::string name_;
};

// dbus-daemon with a configuration of its own that starts no service on
// demand, so that nothing installed on the machine answers in place of the
// test's own services: a session bus, or a system bus that lets everyone
// do everything. Sets $DBUS_SESSION_BUS_ADDRESS or $DBUS_SYSTEM_BUS_ADDRESS
// for the test. Every message may be watched (eavesdropping is allowed).
class PrivateBus {
 public:
  enum class Kind { session, system };
  // `services`: a folder of .service files whose services the bus does
  // start on demand, as a desktop's session bus does.
  PrivateBus(const Scratch& scratch, Kind kind, std::filesystem::path services = {});
  const std::string& address() const { return address_; }
  // "NAME=address" for a program started on this bus.
  std::string envEntry() const;
  // Whether `name` has an owner on this bus now.
  bool hasOwner(const std::string& name) const;
  // Ends the daemon, and with it every connection.
  void stop() { daemon_.reset(); }
  // Starts the daemon again at the same address, with nothing on it.
  void restart();

 private:
  void start();

  Kind kind_;
  std::filesystem::path dir_;
  std::filesystem::path services_;
  std::string address_;
  std::unique_ptr<Program> daemon_;
};

// The real logind (systemd-logind) on a private system bus of its own
// (sets $DBUS_SYSTEM_BUS_ADDRESS), with python3-dbusmock's systemd template
// standing in for systemd. logind runs in a mount namespace of its own, with
// a fresh /run/systemd and a /sys/power/state that offers suspend, so it
// leaves nothing on the machine.
class PrivateLogind {
 public:
  // The first program it needs that is not installed, or empty.
  static std::string missing();
  explicit PrivateLogind(const Scratch& scratch);
  const PrivateBus& bus() const { return *bus_; }

 private:
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Program> systemd_;
  std::unique_ptr<Program> logind_;
};

// A compositor on a Wayland display of its own, in a runtime folder of its
// own, on the test's session bus: GNOME's (mutter --headless, ready once
// its idle monitor is on the bus) or KDE's (KWin's virtual backend).
class Compositor {
 public:
  enum class Kind { mutter, kwin };
  Compositor(const Scratch& scratch, const PrivateBus& session, Kind kind);
  // "XDG_RUNTIME_DIR=..." and "WAYLAND_DISPLAY=..." for a client.
  std::vector<std::string> clientEnv() const;
  // Sets both for the test's own process.
  void useForTest() const;
  void stop() { program_.reset(); }

 private:
  std::filesystem::path runtime_;
  std::string display_;
  std::unique_ptr<Program> program_;
};

}  // namespace ovela::test
