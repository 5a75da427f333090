#include "desktop_bench.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ovela::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Generous: each part starts in well under a second even on a busy machine.
constexpr auto kStartLimit = std::chrono::seconds{10};
constexpr auto kToolLimit = std::chrono::seconds{10};
constexpr auto kStopLimit = std::chrono::seconds{3};

const std::vector<std::string> kBusPrograms{"dbus-daemon", "dbus-monitor", "dbus-send"};
const std::vector<std::string> kNotificationPrograms{"Xvfb", "dunst", "dunstctl"};

// A session bus that starts nothing on demand, so that no other installed
// notification service answers in place of the bench's.
constexpr char kBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

constexpr char kDunstConfig[] = R"([global]
    dmenu = @DIR@/pick.sh
    browser = /bin/true
    idle_threshold = 0
[record_all]
    appname = "*"
    script = @DIR@/record.sh
)";

// One record per notice, in one write, so that records never interleave.
constexpr char kRecordScript[] = R"sh(#!/bin/sh
at=$(date +%s%N)
printf 'id=%s\napp=%s\nsummary=%s\nbody=%s\nurgency=%s\ntimeout=%s\ndesktop=%s\nat=%s\n--\n' \
  "$DUNST_ID" "$DUNST_APP_NAME" "$DUNST_SUMMARY" "$DUNST_BODY" "$DUNST_URGENCY" \
  "$DUNST_TIMEOUT" "$DUNST_DESKTOP_ENTRY" "$at" >> '@DIR@/shown.log'
)sh";

// Dunst's menu program: gets one line per action, "#Label (Summary) [ID,key]",
// and prints the one to invoke.
constexpr char kPickScript[] = R"sh(#!/bin/sh
menu=$(cat)
printf '%s\n' "$menu" > '@DIR@/menu'
printf '%s\n' "$menu" | grep -F -- "$(cat '@DIR@/want')" | head -n 1
)sh";

std::string withDir(std::string_view text, const fs::path& dir) {
  std::string out{text};
  for (auto at = out.find("@DIR@"); at != std::string::npos; at = out.find("@DIR@", at))
    out.replace(at, 5, dir.string());
  return out;
}

void writeFile(const fs::path& path, std::string_view text, bool executable = false) {
  std::ofstream{path} << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs{path ? path : "/usr/bin:/bin"};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path{dir} / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reads from `fd` until `done` holds for what was read or `limit` passes.
template <class Done>
std::string readUntil(int fd, std::chrono::milliseconds limit, Done done) {
  std::string text;
  const auto deadline = Clock::now() + limit;
  while (!done(text)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return true;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::string readText(const fs::path& path) {
  std::ifstream in{path};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool BusRecord::is(std::string_view kind, std::string_view member) const {
  return head.starts_with(kind) && head.find("member=" + std::string{member}) != std::string::npos;
}

std::string DesktopBench::missingProgram(Parts parts) {
  for (const auto& program : kBusPrograms)
    if (!onPath(program)) return program;
  if (parts == Parts::withNotifications)
    for (const auto& program : kNotificationPrograms)
      if (!onPath(program)) return program;
  if (parts == Parts::withSoundService &&
      std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0)
    return "python3-dbusmock";
  return {};
}

DesktopBench::DesktopBench(Parts parts) {
  std::string pattern = (fs::temp_directory_path() / "ovela-desktop-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    failure_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedAddress_ = address;
  try {
    start(parts);
  } catch (const std::exception& error) {
    failure_ = error.what();
  }
}

DesktopBench::~DesktopBench() {
  stop(standIn_);
  stop(dunst_);
  stop(xvfb_);
  stop(monitor_);
  stop(bus_);
  if (savedAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

void DesktopBench::start(Parts parts) {
  startBus();
  startMonitor();
  if (parts == Parts::withNotifications) {
    startDisplay();
    startNotifications();
  }
  if (parts == Parts::withSoundService) startSoundService();
}

void DesktopBench::startBus() {
  writeFile(dir_ / "bus.conf", withDir(kBusConfig, dir_));
  int out = -1;
  bus_ = spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                "--nopidfile", "--print-address=1"},
               dir_ / "bus.err", &out);
  busAddress_ =
      firstLine(readUntil(out, kStartLimit, [](const std::string& t) { return t.contains('\n'); }));
  ::close(out);
  if (busAddress_.empty()) throw std::runtime_error("dbus-daemon printed no address");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
}

void DesktopBench::startMonitor() {
  const fs::path log = dir_ / "monitor.txt";
  monitor_ = spawn({"dbus-monitor", "--address", busAddress_}, log);
  // It prints the bus's NameLost once it has become a monitor.
  if (!waitFor([&] { return readText(log).contains("member=NameLost"); }, kStartLimit))
    throw std::runtime_error("dbus-monitor did not start: " + readText(log));
}

void DesktopBench::startDisplay() {
  int out = -1;
  xvfb_ = spawn(
      {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
      dir_ / "xvfb.err", &out);
  const std::string number =
      firstLine(readUntil(out, kStartLimit, [](const std::string& t) { return t.contains('\n'); }));
  ::close(out);
  if (number.empty())
    throw std::runtime_error("Xvfb printed no display: " + readText(dir_ / "xvfb.err"));
  display_ = ":" + number;
}

void DesktopBench::startNotifications() {
  writeFile(dir_ / "dunstrc", withDir(kDunstConfig, dir_));
  writeFile(dir_ / "record.sh", withDir(kRecordScript, dir_), true);
  writeFile(dir_ / "pick.sh", withDir(kPickScript, dir_), true);
  writeFile(dir_ / "want", "");
  dunst_ = spawn({"dunst", "-config", (dir_ / "dunstrc").string()}, dir_ / "dunst.err");
  waitForService(dir_ / "dunst.err");
}

void DesktopBench::startSoundService() {
  // /usr/bin/python3: the one with Debian's python3-dbusmock.
  standIn_ =
      spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon",
             "-p", R"({"capabilities": "actions body body-markup sound"})"},
            dir_ / "stand-in.err");
  waitForService(dir_ / "stand-in.err");
}

void DesktopBench::waitForService(const fs::path& log) {
  const auto owned = [&] {
    std::string out;
    runTool({"dbus-send", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"},
            &out);
    return out.contains("boolean true");
  };
  if (!waitFor(owned, kStartLimit))
    throw std::runtime_error("no notification service on the bus: " + readText(log));
}

pid_t DesktopBench::spawn(const std::vector<std::string>& argv, const fs::path& output,
                          int* stdoutPipe) const {
  std::map<std::string, std::string> overrides{{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                                               {"HOME", dir_.string()},
                                               {"XDG_CONFIG_HOME", dir_.string()}};
  if (!display_.empty()) overrides["DISPLAY"] = display_;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!overrides.contains(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : overrides)
    if (!value.empty()) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (stdoutPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutPipe) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (stdoutPipe) {
    ::close(pipeFds[1]);
    *stdoutPipe = pipeFds[0];
  }
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int DesktopBench::runTool(const std::vector<std::string>& argv, std::string* out) const {
  int pipeOut = -1;
  pid_t pid = spawn(argv, dir_ / "tools.err", &pipeOut);
  std::string text = readUntil(pipeOut, kToolLimit, [](const std::string&) { return false; });
  ::close(pipeOut);
  if (out) *out = std::move(text);
  int status = 0;
  if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kToolLimit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DesktopBench::stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kStopLimit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  pid = -1;
}

void DesktopBench::stopBus() { stop(bus_); }

std::vector<ShownNotice> DesktopBench::shown() const {
  std::vector<ShownNotice> notices;
  std::istringstream log{readText(dir_ / "shown.log")};
  ShownNotice notice;
  for (std::string line; std::getline(log, line);) {
    if (line == "--") {
      notices.push_back(std::move(notice));
      notice = {};
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (name == "id") notice.id = value;
    if (name == "app") notice.appName = value;
    if (name == "summary") notice.summary = value;
    if (name == "body") notice.body = value;
    if (name == "urgency") notice.urgency = value;
    if (name == "timeout") notice.timeout = value;
    if (name == "desktop") notice.desktopEntry = value;
    if (name == "at") notice.seenAtNs = std::atoll(value.c_str());
  }
  return notices;
}

int DesktopBench::displayedCount() const {
  std::string out;
  if (runTool({"dunstctl", "count", "displayed"}, &out) != 0) return -1;
  return std::atoi(out.c_str());
}

bool DesktopBench::press(std::string_view key, std::string_view id) {
  const std::string want = id.empty() ? "," + std::string{key} + "]"
                                      : "[" + std::string{id} + "," + std::string{key} + "]";
  writeFile(dir_ / "want", want);
  return runTool({"dunstctl", "context"}) == 0;
}

bool DesktopBench::click() { return runTool({"dunstctl", "action", "0"}) == 0; }

std::vector<std::string> DesktopBench::lastMenu() const {
  std::vector<std::string> lines;
  std::istringstream menu{readText(dir_ / "menu")};
  for (std::string line; std::getline(menu, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<BusRecord> DesktopBench::monitored() const {
  std::vector<BusRecord> records;
  std::istringstream log{readText(dir_ / "monitor.txt")};
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with(' ')) {
      if (!records.empty()) records.back().args += line + "\n";
    } else if (!line.empty()) {
      records.push_back({line, {}});
    }
  }
  return records;
}

}  // namespace ovela::test
