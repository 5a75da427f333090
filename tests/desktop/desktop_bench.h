// A private desktop for one test: its own session bus (dbus-daemon with no
// services to start on demand), a watch on everything sent over it
// (dbus-monitor), and, when asked, a display (Xvfb) with a notification
// service on it (dunst). Dunst's rule runs a script that records every
// notice it shows; its menu program presses whichever action the test names.
// (Or a stand-in service in dunst's place, see Parts.)
// Every part is one of desktop_parts.h, stopped when the bench ends. The
// test's own process talks to the bench's bus ($DBUS_SESSION_BUS_ADDRESS)
// while it lasts; the bench puts back the test's own bus and display after.
#pragma once

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_parts.h"

namespace ovela::test {

// What dunst's rule saw of one notice.
struct ShownNotice {
  std::string id;
  std::string appName;
  std::string summary;
  std::string body;
  std::string urgency;  // "NORMAL"
  std::string timeout;  // in milliseconds; "0" never expires
  std::string desktopEntry;
  long long seenAtNs = 0;  // CLOCK_REALTIME when the script ran
};

// One message seen on the bus: dbus-monitor's head line and argument lines.
struct BusRecord {
  std::string head;  // "method call time=... sender=:1.5 -> ... member=Notify"
  std::string args;
  bool is(std::string_view kind, std::string_view member) const;
};

class DesktopBench {
 public:
  // withSoundService: in place of the display and dunst, a stand-in service
  // (python3-dbusmock's notification_daemon) that says it plays sounds, which
  // dunst does not; it shows nothing, and the monitor sees what it is sent.
  // withDisplay: the bus and the display, and dunst only when the test
  // starts it (startNotifications).
  enum class Parts { busOnly, withNotifications, withSoundService, withDisplay };

  // The first program the parts need that is not installed, or empty.
  static std::string missingProgram(Parts parts);

  explicit DesktopBench(Parts parts = Parts::withNotifications);
  ~DesktopBench();
  DesktopBench(const DesktopBench&) = delete;
  DesktopBench& operator=(const DesktopBench&) = delete;

  // Empty when every part started; else what failed.
  const std::string& failure() const { return failure_; }
  const std::string& busAddress() const { return busAddress_; }

  // Every notice dunst has shown (a replaced one again), in order.
  std::vector<ShownNotice> shown() const;
  // dunstctl count displayed; -1 when it fails.
  int displayedCount() const;
  // Presses the action `key` of the notice `id` (any notice when empty)
  // through dunst's menu, as a user picking it would. Returns when dunst
  // took the request; the press reaches the client after that.
  bool press(std::string_view key, std::string_view id = {});
  // Clicks the newest notice: dunst invokes its default action.
  bool click();
  // The lines dunst gave its menu program the last time.
  std::vector<std::string> lastMenu() const;
  // Everything seen on the bus so far.
  std::vector<BusRecord> monitored() const;

  // Runs a program with the bench's bus and display; its exit status
  // (-1 when it did not start, or did not end by itself in time), its
  // output in `out`.
  int runTool(const std::vector<std::string>& argv, std::string* out = nullptr) const;

  // Ends the bus daemon (and with it every connection).
  void stopBus();
  // Starts the bus daemon again at the same address, with its monitor, and
  // dunst when the bench has a display.
  void restartBus();
  // Starts dunst, and returns once it owns the notification service's name
  // (false when it did not start).
  bool startNotifications();

 private:
  void start(Parts parts);
  void startMonitor();
  void startSoundService();
  void waitForService(const std::filesystem::path& log);
  // The bus, the display and a home of the bench's own, for a program.
  std::vector<std::string> programEnv() const;

  std::string failure_;
  std::string busAddress_;
  // The test's own, put back when the bench ends (empty: was not set).
  std::map<std::string, std::optional<std::string>> savedEnv_;
  // In the order they start, so that they end in the reverse.
  std::unique_ptr<Scratch> scratch_;
  std::filesystem::path dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Program> monitor_;
  std::unique_ptr<Display> display_;
  std::unique_ptr<Program> dunst_;
  std::unique_ptr<Program> standIn_;
};

// A connection of the test's own that owns the notification service's
// name on the bench's bus and never reads what it is sent, as a service
// that hangs.
class SilentService {
 public:
  SilentService();
  bool owns() const { return owns_; }

 private:
  std::unique_ptr<sd_bus, decltype(&sd_bus_close_unref)> bus_{nullptr, &sd_bus_close_unref};
  bool owns_ = false;
};

// Runs `io` until `done` holds (true) or `limit` passes (false).
bool runLoopUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds{5});

}  // namespace ovela::test
