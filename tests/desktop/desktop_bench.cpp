/*
 * Starts the programs of a private desktop in one scratch directory and reads back what they leave
 * there. Each part is started and then polled until it answers, and a failure on the way is kept
 * as text for the test to read. Dunst and the test talk through files: `record.sh` appends notices
 * to `shown.log`, while `pick.sh` reads `want` and leaves `menu`. The monitor's log is parsed the
 * same way, afresh at each call. The test's own environment is saved before the first part starts
 * and restored at the end.
 */
#include "desktop_bench.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ovela::test {
namespace {

namespace fs = std::filesystem;

// Generous: each part starts, and a tool answers, in well under a second
// even on a busy machine.
constexpr auto kStartLimit = std::chrono::seconds{10};
constexpr auto kToolLimit = std::chrono::seconds{10};

const std::vector<std::string> kBusPrograms{"dbus-daemon", "dbus-monitor", "dbus-send"};
const std::vector<std::string> kNotificationPrograms{"Xvfb", "dunst", "dunstctl"};

// Set by the bus and the display for the test's own process.
const std::vector<std::string> kTestEnv{"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};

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

// Replaces each placeholder, so "@DIR@/pick.sh" with the directory /tmp/x becomes
// "/tmp/x/pick.sh".
std::string withDir(std::string_view text, const fs::path& dir) {
  std::string out{text};
  for (auto at = out.find("@DIR@"); at != std::string::npos; at = out.find("@DIR@", at))
    out.replace(at, 5, dir.string());
  return out;
}

void writeFile(const fs::path& path, std::string_view text, bool executable = false) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // mode changes or another program opens the file.
  std::ofstream{path} << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace

bool BusRecord::is(std::string_view kind, std::string_view member) const {
  return head.starts_with(kind) && head.find("member=" + std::string{member}) != std::string::npos;
}

std::string DesktopBench::missingProgram(Parts parts) {
  // The `test::` is needed: inside this member the bare name would find the member itself, which
  // takes Parts.
  if (auto missing = test::missingProgram(kBusPrograms); !missing.empty()) return missing;
  if (parts == Parts::withNotifications || parts == Parts::withDisplay)
    return test::missingProgram(kNotificationPrograms);
  // A Python module cannot be looked up as a program, so it is imported by the same interpreter
  // that startSoundService runs.
  if (parts == Parts::withSoundService &&
      std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0)
    return "python3-dbusmock";
  return {};
}

DesktopBench::DesktopBench(Parts parts) {
  for (const auto& name : kTestEnv) {
    const char* value = std::getenv(name.c_str());
    savedEnv_[name] = value ? std::optional<std::string>{value} : std::nullopt;
  }
  // Nothing may escape from here: the destructor runs only for a finished constructor, and it is
  // what puts the environment back. Parts that did start stay until the bench ends.
  try {
    start(parts);
  } catch (const std::exception& error) {
    failure_ = error.what();
  }
}

DesktopBench::~DesktopBench() {
  for (const auto& [name, value] : savedEnv_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// The order matters: all parts write into the scratch directory, the monitor needs the bus's
// address, and dunst gets DISPLAY from programEnv only once `display_` is set.
void DesktopBench::start(Parts parts) {
  scratch_ = std::make_unique<Scratch>();
  dir_ = scratch_->dir();
  bus_ = std::make_unique<PrivateBus>(*scratch_, PrivateBus::Kind::session);
  busAddress_ = bus_->address();
  startMonitor();
  if (parts == Parts::withNotifications || parts == Parts::withDisplay)
    display_ = std::make_unique<Display>(*scratch_);
  if (parts == Parts::withNotifications && !startNotifications())
    throw std::runtime_error("no notification service on the bus: " + readText(dir_ / "dunst.err"));
  if (parts == Parts::withSoundService) startSoundService();
}

// Usable at any stage of the start: the first monitor runs before there is a display and so gets
// no DISPLAY. The home and configuration directories keep the user's own settings out of the
// programs.
std::vector<std::string> DesktopBench::programEnv() const {
  std::vector<std::string> env{"HOME=" + dir_.string(), "XDG_CONFIG_HOME=" + dir_.string()};
  if (bus_) env.push_back(bus_->envEntry());
  if (display_) env.push_back("DISPLAY=" + display_->name());
  return env;
}

void DesktopBench::startMonitor() {
  const fs::path log = dir_ / "monitor.txt";
  monitor_ =
      std::make_unique<Program>(std::vector<std::string>{"dbus-monitor", "--address", busAddress_},
                                log, Program::none, programEnv());
  // It prints the bus's NameLost once it has become a monitor.
  if (!pollUntil([&] { return readText(log).contains("member=NameLost"); }, kStartLimit))
    throw std::runtime_error("dbus-monitor did not start: " + readText(log));
}

// The configuration and scripts are written first, because dunst reads its configuration as it
// starts. A service that does not come up gives false here, where startSoundService throws.
bool DesktopBench::startNotifications() {
  writeFile(dir_ / "dunstrc", withDir(kDunstConfig, dir_));
  writeFile(dir_ / "record.sh", withDir(kRecordScript, dir_), true);
  writeFile(dir_ / "pick.sh", withDir(kPickScript, dir_), true);
  writeFile(dir_ / "want", "");
  dunst_ = std::make_unique<Program>(
      std::vector<std::string>{"dunst", "-config", (dir_ / "dunstrc").string()}, dir_ / "dunst.err",
      Program::none, programEnv());
  return pollUntil([&] { return bus_->hasOwner("org.freedesktop.Notifications"); }, kStartLimit);
}

void DesktopBench::startSoundService() {
  // /usr/bin/python3: the one with Debian's python3-dbusmock.
  standIn_ = std::make_unique<Program>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                               "notification_daemon", "-p",
                               R"({"capabilities": "actions body body-markup sound"})"},
      dir_ / "stand-in.err", Program::none, programEnv());
  waitForService(dir_ / "stand-in.err");
}

void DesktopBench::waitForService(const fs::path& log) {
  if (!pollUntil([&] { return bus_->hasOwner("org.freedesktop.Notifications"); }, kStartLimit))
    throw std::runtime_error("no notification service on the bus: " + readText(log));
}

int DesktopBench::runTool(const std::vector<std::string>& argv, std::string* out) const {
  try {
    Program tool{argv, dir_ / "tools.err", Program::output, programEnv()};
    std::string text = tool.readAll(kToolLimit);
    // Handed over before the exit status is known, so a tool that fails can still leave its output
    // in `out`; after an exception before this point `out` is untouched.
    if (out) *out = std::move(text);
    return tool.wait(kToolLimit);
  } catch (const std::exception&) {
    return -1;
  }
}

// Keeps the PrivateBus object, which restartBus needs to start the daemon again.
void DesktopBench::stopBus() {
  if (bus_) bus_->stop();
}

// The clients of the old daemon go first. The new monitor is up before dunst, so that it also sees
// dunst connect and take its name.
void DesktopBench::restartBus() {
  dunst_.reset();
  monitor_.reset();
  bus_->restart();
  startMonitor();
  if (display_) startNotifications();
}

// Only a closing "--" adds a notice, so a record without its end is left out.
std::vector<ShownNotice> DesktopBench::shown() const {
  std::vector<ShownNotice> notices;
  std::istringstream log{readText(dir_ / "shown.log")};
  ShownNotice notice;
  for (std::string line; std::getline(log, line);) {
    if (line == "--") {
      notices.push_back(std::move(notice));
      // Clears what the move left behind, so no field carries over into the next record.
      notice = {};
      continue;
    }
    // Splits at the first '=' only: "body=a=b" gives the name "body" and the value "a=b".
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
  // Matches the end of a menu line as fixed text: key "later" with id "7" gives "[7,later]", which
  // does not match id 17; without an id, ",later]" fits any notice, and the script takes the first
  // such line.
  const std::string want = id.empty() ? "," + std::string{key} + "]"
                                      : "[" + std::string{id} + "," + std::string{key} + "]";
  // Must be in place before dunstctl opens the menu, since `pick.sh` reads it then.
  writeFile(dir_ / "want", want);
  return runTool({"dunstctl", "context"}) == 0;
}

bool DesktopBench::click() { return runTool({"dunstctl", "action", "0"}) == 0; }

// The script overwrites the file each time, so only the latest menu is there. Skipping blank lines
// makes an empty menu an empty list.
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
    // Indented lines are arguments and belong to the message whose head came last; any before the
    // first head are dropped.
    if (line.starts_with(' ')) {
      if (!records.empty()) records.back().args += line + "\n";
    } else if (!line.empty()) {
      records.push_back({line, {}});
    }
  }
  return records;
}

SilentService::SilentService() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return;
  bus_.reset(raw);
  // Without flags the request does not queue: if another connection already owns the name it
  // fails, and `owns_` stays false.
  owns_ = sd_bus_request_name(raw, "org.freedesktop.Notifications", 0) >= 0;
}

bool runLoopUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked before the loop runs, so a condition that already holds returns true without running a
  // handler.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Short slices let the condition and the deadline be looked at about every 5 ms. Other
    // handlers ready in the same slice may still run after the condition comes true.
    io.run_for(std::chrono::milliseconds{5});
  }
  return true;
}

}  // namespace ovela::test
