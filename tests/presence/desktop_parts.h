// The real desktop programs a presence test runs against, each started by
// the test with its own command, waited for until it is ready, and ended by
// its process id when the test ends: a display (Xvfb), a private session or
// system bus (dbus-daemon), GNOME's compositor (mutter --headless) and any
// helper program. Nothing depends on a display number or bus the machine
// may already have.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ovela::test {

// A started program; the destructor ends it (SIGTERM, then SIGKILL) and
// reaps it. Its standard output can be read a line at a time, or goes to a
// log file in the test's folder with its standard error.
class Program {
 public:
  // Which standard streams the test holds the other end of.
  enum Pipes { none = 0, output = 1, input = 2 };
  // `log` takes standard error, and output unless piped; `env` ("NAME=value")
  // goes over the test's own environment.
  Program(std::vector<std::string> argv, const std::filesystem::path& log, int pipes = none,
          const std::vector<std::string>& env = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output (without its newline); empty after `limit`.
  std::string readLine(std::chrono::milliseconds limit);
  // Writes to the program's standard input.
  bool write(std::string_view text);
  // Waits up to `limit` for the program to end by itself; its exit status,
  // or -1.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// A fresh folder for one test, removed with everything in it.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The first of `programs` that is not on $PATH (or at its absolute path),
// or empty when all are there.
std::string missingProgram(const std::vector<std::string>& programs);

// Calls `done` every few milliseconds until it holds or `limit` passes.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Xvfb on a display it picks itself; sets $DISPLAY for the test.
class Display {
 public:
  explicit Display(const Scratch& scratch);
  const std::string& name() const { return name_; }

 private:
  Program xvfb_;
  std::string name_;
};

// dbus-daemon with a configuration of its own: a session bus, or a system
// bus that lets everyone do everything. Sets $DBUS_SESSION_BUS_ADDRESS or
// $DBUS_SYSTEM_BUS_ADDRESS for the test.
class Bus {
 public:
  enum class Kind { session, system };
  Bus(const Scratch& scratch, Kind kind);
  const std::string& address() const { return address_; }
  // "NAME=address" for a program started on this bus.
  std::string envEntry() const;
  // Whether `name` has an owner on this bus now.
  bool hasOwner(const std::string& name) const;

 private:
  Kind kind_;
  std::filesystem::path dir_;
  std::string address_;
  std::unique_ptr<Program> daemon_;
};

// A compositor on a Wayland display of its own, in a runtime folder of its
// own, on the test's session bus: GNOME's (mutter --headless, ready once
// its idle monitor is on the bus) or KDE's (KWin's virtual backend).
class Compositor {
 public:
  enum class Kind { mutter, kwin };
  Compositor(const Scratch& scratch, const Bus& session, Kind kind);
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
