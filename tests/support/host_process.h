// Starts the real host binary for a test: a fresh configuration folder, the
// given arguments, its standard error captured, and the page URL (with the
// port it listens on) read from its log line. The process is killed, if it
// still runs, when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace ovela::test {

class HostProcess {
 public:
  struct Options {
    std::vector<std::string> args{"--no-open"};
    // Extra environment ("<unset>" removes a variable); XDG_CONFIG_HOME is
    // set to a fresh folder unless given.
    std::map<std::string, std::string> env;
    bool waitForUrl = true;
    // A program that runs the host: its absolute path and arguments, which
    // the host's path and arguments follow; it must exec the host, so that
    // the process is the host's.
    std::vector<std::string> launcher;
  };

  explicit HostProcess(Options options);
  HostProcess() : HostProcess(Options{}) {}
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // "http://127.0.0.1:PORT/" from the log line, or empty.
  const std::string& url() const { return url_; }
  std::string hostPort() const;  // "127.0.0.1:PORT"
  unsigned short port() const;
  const std::filesystem::path& configDir() const { return configDir_; }
  pid_t pid() const { return pid_; }

  // Everything the process wrote to standard error so far.
  std::string stderrText();
  // Waits for the process to end; its exit status, or nullopt on time-out
  // (or when it was ended by a signal: then signal() tells which).
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds{20});
  std::optional<int> signal() const { return signal_; }
  void sendSignal(int sig);

 private:
  void readStderr(std::chrono::milliseconds limit, const std::string& until);

  std::optional<TempFolder> ownConfigDir_;
  std::filesystem::path configDir_;
  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string stderr_;
  std::string url_;
  std::optional<int> exitStatus_;
  std::optional<int> signal_;
};

// The binary under test: $OVELA_HOST_BINARY when set, else the host that
// the test executable was built with (ovela_test_host in CMake).
std::string hostBinary();

}  // namespace ovela::test
