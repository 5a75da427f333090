// An X server that stops answering, and a "display" that takes the
// connection and never answers, hold no request and no alarm of the real
// host: its X11 calls wait on a thread of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop_parts.h"
#include "event_stream.h"
#include "host_process.h"
#include "http_client.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;

// A host on display `display` alone (no bus, no Wayland), with a short away
// threshold.
HostProcess::Options onDisplay(const std::string& display) {
  HostProcess::Options options;
  options.env["DISPLAY"] = display;
  options.env["OVELA_AWAY_THRESHOLD_MS"] = "300";
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                           "WAYLAND_DISPLAY"})
    options.env[name] = "<unset>";
  return options;
}

// The next event named `name` on `page` within `limit`.
std::optional<Event> nextNamed(EventStream& page, const std::string& name,
                               std::chrono::milliseconds limit) {
  return page.nextWhere([&](const Event& event) { return event.name == name; }, limit);
}

std::int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// New connections are answered, and a nap's alarm set now fires on time and
// reaches the page's stream: the loop is free.
void expectServedAndAlarmed(HostProcess& host, EventStream& page) {
  for (int i = 0; i < 8; ++i) {
    const std::string reply = rawExchange(
        host.port(), requestText(host.port(), "GET", "/api/info", {}, "Connection: close\r\n"), 2s);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << "request " << i << ": " << reply;
  }
  const std::int64_t at = wallNow() + 500;
  const auto put = request(host.port(), "PUT", "/api/reminders",
                           R"({"moments":[{"kind":"nap","at":)" + std::to_string(at) +
                               R"(,"title":"Nap over","body":""}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  const auto due = nextNamed(page, "due", 5s);
  ASSERT_TRUE(due) << host.stderrText();
  EXPECT_EQ(due->data, R"({"kind":"nap","at":)" + std::to_string(at) + "}");
}

TEST(StalledDisplay, AStoppedXServerWhileTheUserIsIdleHoldsNoRequestAndNoAlarm) {
  if (const auto missing = missingProgram({"Xvfb"}); !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  Scratch scratch;
  Program xvfb{
      {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
      scratch.dir() / "xvfb.log",
      Program::output};
  const std::string number = xvfb.readLine(5s);
  ASSERT_FALSE(number.empty()) << readText(scratch.dir() / "xvfb.log");
  HostProcess host{onDisplay(":" + number)};
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  EventStream page{host.port()};
  ASSERT_TRUE(page.next()) << "hello";
  // Away: from now on the host asks the server once a second.
  ASSERT_TRUE(nextNamed(page, "away", 10s)) << host.stderrText();

  ASSERT_EQ(::kill(xvfb.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{xvfb.pid()};
  // Past the next question, which the stopped server leaves unanswered.
  std::this_thread::sleep_for(1500ms);
  expectServedAndAlarmed(host, page);
}

// A listening socket that never accepts: the kernel completes the
// connection, and the client's opening waits for an answer that never
// comes.
class SilentDisplay {
 public:
  SilentDisplay() {
    const std::filesystem::path dir{"/tmp/.X11-unix"};
    std::error_code ignored;
    if (std::filesystem::create_directory(dir, ignored)) ::chmod(dir.c_str(), 01777);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A display number nobody uses (bind fails on a name that exists).
    for (int n = 4000 + ::getpid() % 1000; n < 6000 && name_.empty(); ++n) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = (dir / ("X" + std::to_string(n))).string();
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        path_ = path;
        name_ = ":" + std::to_string(n);
      }
    }
    if (!name_.empty()) ::listen(fd_, 16);
  }
  ~SilentDisplay() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string name_;
};

TEST(StalledDisplay, ADisplayThatNeverAnswersHoldsNoRequestAndNoAlarmAndIsGivenUp) {
  SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty()) << "no free display socket";
  HostProcess host{onDisplay(silent.name())};
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  EventStream page{host.port()};
  ASSERT_TRUE(page.next()) << "hello";
  expectServedAndAlarmed(host, page);
  // Given up after its limit, so the host says which sources it uses.
  const std::string line = "did not answer within 3 s";
  EXPECT_TRUE(pollUntil([&] { return host.stderrText().contains(line); }, 10s))
      << host.stderrText();
  EXPECT_TRUE(host.stderrText().contains("INFO time away: no idle source idle=none"))
      << host.stderrText();
}

}  // namespace
}  // namespace ovela::test
