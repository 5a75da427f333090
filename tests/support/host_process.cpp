/*
 * Runs the host as a child process and follows it in two ways: a pipe that carries its standard
 * error, and waitpid for its end. The constructor builds the environment and arguments, spawns the
 * child and, unless told otherwise, blocks until the first log line, from which the URL is cut.
 * Pipe reads append to one string, so text read while waiting for the URL still shows up in
 * stderrText().
 */
#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ovela::test {

// Defined in a source that CMake writes for each test executable.
extern const char kHostBinary[];

using Clock = std::chrono::steady_clock;

std::string hostBinary() {
  if (const char* override = std::getenv("OVELA_HOST_BINARY")) return override;
  return kHostBinary;
}

HostProcess::HostProcess(Options options) {
  if (!options.env.contains("XDG_CONFIG_HOME")) {
    configDir_ = ownConfigDir_.emplace("ovela-host").path();
    options.env["XDG_CONFIG_HOME"] = configDir_.string();
  } else {
    configDir_ = options.env["XDG_CONFIG_HOME"];
  }
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Names set in the options are skipped here, so an inherited "A=0" gives way to "A=1" below,
    // and "<unset>" adds nothing back.
    if (!options.env.contains(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value != "<unset>") envStrings.push_back(name + "=" + value);
  }
  // The pointers refer to the strings' own memory, so envStrings must be complete by now: another
  // push_back could move them. The same holds for argStrings and argv.
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings = options.launcher;
  argStrings.push_back(hostBinary());
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The host inherits nothing else of the test (Asio's sockets are not
  // close-on-exec, and a listener kept open in the host keeps its port).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  stderrFd_ = pipeFds[0];
  if (error != 0) throw std::runtime_error("cannot start " + argStrings[0]);
  if (options.waitForUrl) {
    readStderr(std::chrono::seconds{20}, "\n");
    if (auto at = stderr_.find("url="); at != std::string::npos) {
      url_ = stderr_.substr(at + 4, stderr_.find(' ', at) - at - 4);
    }
  }
}

HostProcess::~HostProcess() {
  // Once waitExit() has reaped the child, its pid may belong to another process, so the kill is
  // only for one not yet reaped.
  if (!exitStatus_ && !signal_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds{10});
  }
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

std::string HostProcess::hostPort() const {
  if (url_.size() < 8) return {};
  return url_.substr(7, url_.size() - 8);
}

unsigned short HostProcess::port() const {
  const std::string hp = hostPort();
  // Needs a URL: with none, std::stoi gets an empty string and throws std::invalid_argument.
  return static_cast<unsigned short>(std::stoi(hp.substr(hp.rfind(':') + 1)));
}

void HostProcess::readStderr(std::chrono::milliseconds limit, const std::string& until) {
  const auto deadline = Clock::now() + limit;
  while (stderrFd_ >= 0 && (until.empty() || stderr_.find(until) == std::string::npos)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{stderrFd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return;
    char chunk[4096];
    const ssize_t n = ::read(stderrFd_, chunk, sizeof chunk);
    if (n <= 0) return;
    stderr_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string HostProcess::stderrText() {
  // The marker is text no log line should hold, so reading goes on until the pipe ends or 50 ms
  // pass, even when output is already there.
  readStderr(std::chrono::milliseconds{50}, "\x01never");
  return stderr_;
}

std::optional<int> HostProcess::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!exitStatus_ && !signal_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
      break;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  // Output written just before the end may still be in the pipe.
  readStderr(std::chrono::milliseconds{200}, "\x01never");
  return exitStatus_;
}

void HostProcess::sendSignal(int sig) { ::kill(pid_, sig); }

}  // namespace ovela::test
