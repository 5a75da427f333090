// Tests that start the real host binary and talk HTTP to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "free_port.h"
#include "host_process.h"
#include "http_client.h"
#include "temp_folder.h"

namespace ovela::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connection whose request body the host is waiting for keeps the
// shutdown busy for its 3 s.
void holdBusy(Connection& connection) {
  // The head announces 100 bytes and one follows, so the request stays unfinished: the other 99
  // are not sent.
  connection.send(
      "PUT /api/local-state HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
      "Content-Length: 100\r\n\r\n{");
  // The interim reply shows that the head has been taken in, so a signal sent after this meets a
  // connection that is busy and not an idle one.
  const auto interim = connection.receive(20s);
  EXPECT_TRUE(interim && interim->status == 100) << "the host reads the body";
}

// The idle connection serves as the probe: its close shows that the first signal has been acted
// on, while the busy one keeps the process alive for the second. An exit status of 0 then means
// that the second signal neither killed the host nor made it fail.
TEST(HostShutdown, ASecondSignalDuringTheShutdownChangesNothing) {
  HostProcess host;
  Connection busy{host.port()};
  holdBusy(busy);
  Connection idle{host.port()};
  host.sendSignal(SIGINT);
  EXPECT_TRUE(idle.closedWithin(3s)) << "the shutdown has begun";
  host.sendSignal(SIGINT);
  EXPECT_EQ(host.waitExit(), 0);
}

// Whether `sig` is caught by process `pid`, from the SigCgt mask of
// /proc/PID/status.
bool caught(pid_t pid, int sig) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

// Waits until process `pid` no longer catches `sig`; false after `limit`.
bool waitUntilNotCaught(pid_t pid, int sig, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; caught(pid, sig);) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HostShutdown, AfterTheTriggerASignalHasItsDefaultEffect) {
  HostProcess host;
  Connection busy{host.port()};
  holdBusy(busy);
  Connection idle{host.port()};
  ASSERT_TRUE(caught(host.pid(), SIGTERM)) << "the host catches SIGTERM while it serves";
  request(host.port(), "POST", "/api/quit");
  EXPECT_TRUE(idle.closedWithin(3s)) << "the trigger has run";
  // The signal watch ends just after the trigger, handing the signal back
  // to its default effect: the kernel then no longer counts it as caught.
  EXPECT_TRUE(waitUntilNotCaught(host.pid(), SIGTERM, 10s));
  host.sendSignal(SIGTERM);
  EXPECT_FALSE(host.waitExit().has_value());
  EXPECT_EQ(host.signal(), SIGTERM);
}

// Without a session bus, a display or logind the host says once that it
// shows no desktop notifications, once that it cannot see time away and
// once that it cannot tell do-not-disturb, after its start-up line;
// nothing else is written.
HostProcess::Options withoutDesktop(HostProcess::Options options = {}) {
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                           "DISPLAY", "WAYLAND_DISPLAY"}) {
    options.env[name] = "<unset>";
  }
  return options;
}
constexpr std::string_view kNoBusLine =
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d desktop notifications off: no session bus: )"
    R"(neither \$DBUS_SESSION_BUS_ADDRESS nor \$XDG_RUNTIME_DIR is set\n)";
constexpr std::string_view kNoIdleLine =
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO time away: no idle source idle=none lock=none )"
    R"(sleep=none blank=none declined="[^\n]*"\n)";
constexpr std::string_view kNoQuietLine =
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO do not disturb: no source declined="gnome, kde, )"
    R"(dunst, gnome-session: no session bus: [^;]*; logind: [^\n]*"\n)";
// The lines of time away and of do-not-disturb, which come in either order.
std::string noIdleNorQuietLines() {
  const std::string idle{kNoIdleLine}, quiet{kNoQuietLine};
  return "(" + idle + quiet + "|" + quiet + idle + ")";
}

// The host's standard error once it holds `lines` lines (or 10 s passed).
std::string linesOf(HostProcess& host, std::ptrdiff_t lines) {
  // Another process writes this text, so it is read again every 20 ms. When the time runs out,
  // what has come so far is returned without a failure here, and the caller's check then shows it.
  std::string text = host.stderrText();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::count(text.begin(), text.end(), '\n') < lines &&
       std::chrono::steady_clock::now() < deadline;
       text = host.stderrText()) {
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

TEST(HostStartup, LogsThePageUrlAndCreatesThePrivateStateFolder) {
  HostProcess host{withoutDesktop()};
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  const std::regex lines{
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO Ovela Desktop running url=http://127\.0\.0\.1:\d+/ os=linux\n)" +
      std::string{kNoBusLine} + noIdleNorQuietLines()};
  const std::string text = linesOf(host, 4);
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
  struct stat info {};
  ASSERT_EQ(::stat((host.configDir() / "Ovela").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(host.configDir() / "Ovela" / "state.json"));
}

// The listen option as a separate argument ("-listen ADDRESS") and joined
// ("--listen=ADDRESS").
class ListenOption : public ::testing::TestWithParam<bool> {};

// The port is picked before the host starts, so the expected URL is known in full. The request
// then shows that the host really answers there and does not just log the address.
TEST_P(ListenOption, ServesAtTheGivenAddress) {
  const bool separate = GetParam();
  const std::string address = "127.0.0.1:" + std::to_string(freePort());
  HostProcess::Options options;
  options.args = separate ? std::vector<std::string>{"--no-open", "-listen", address}
                          : std::vector<std::string>{"--no-open", "--listen=" + address};
  HostProcess host{options};
  EXPECT_EQ(host.url(), "http://" + address + "/") << host.stderrText();
  EXPECT_EQ(request(host.port(), "GET", "/api/info").status, 200);
}

// Without this function the two cases would be called 0 and 1 in the test's name.
INSTANTIATE_TEST_SUITE_P(HostStartup, ListenOption, ::testing::Bool(), [](const auto& row) {
  return row.param ? std::string{"SeparateArgument"} : std::string{"JoinedWithEquals"};
});

// A start that fails: its exit status and the start of what it writes to
// standard error.
struct FailedStart {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  std::string name;
  std::vector<std::string> args;  // kTaken stands for an address already in use
  std::map<std::string, std::string> env;
  int status;
  std::string stderrStart;  // kTaken likewise
};
constexpr std::string_view kTaken = "TAKEN";

// GoogleTest finds this by its name and argument type; without it a failure would print the struct
// as raw bytes.
void PrintTo(const FailedStart& failure, std::ostream* out) { *out << failure.name; }

std::string withTaken(std::string text, const std::string& address) {
  if (const auto at = text.find(kTaken); at != std::string::npos) {
    text.replace(at, kTaken.size(), address);
  }
  return text;
}

class StartFailure : public ::testing::TestWithParam<FailedStart> {};

TEST_P(StartFailure, EndsWithItsStatus) {
  const FailedStart& c = GetParam();
  // Declared before the host, so it is destroyed after it and the address stays in use for as long
  // as the host runs.
  const TakenPort taken;
  HostProcess::Options options;
  // The host gets exactly the arguments of the row, with none left from the defaults of the
  // options.
  options.args.clear();
  for (const auto& arg : c.args) options.args.push_back(withTaken(arg, taken.address()));
  options.env = c.env;
  // A start that fails has no page URL to wait for.
  options.waitForUrl = false;
  HostProcess host{options};
  EXPECT_EQ(host.waitExit(), c.status);
  const std::string text = host.stderrText();
  // Only the start is compared, because the usage text goes on after "Usage of ".
  EXPECT_TRUE(text.starts_with(withTaken(c.stderrStart, taken.address()))) << text;
  if (c.args == std::vector<std::string>{"-h"}) {
    EXPECT_FALSE(fs::exists(host.configDir() / "Ovela")) << "help comes before the state folder";
  }
}

// The rows expect three statuses: 1 when the host cannot start, 2 for a flag it does not know and
// 0 for help. 65536 is the first number above the highest port, 65535.
INSTANTIATE_TEST_SUITE_P(
    HostStartup, StartFailure,
    ::testing::Values(
        FailedStart{"AddressInUse",
                    {"-listen", "TAKEN"},
                    {},
                    1,
                    "ovela-desktop: listen tcp TAKEN: bind: Address already in use\n"},
        FailedStart{"NoPort",
                    {"-listen", "nonsense"},
                    {},
                    1,
                    "ovela-desktop: listen tcp nonsense: missing port in address\n"},
        FailedStart{"PortAboveRange",
                    {"-listen", "127.0.0.1:65536"},
                    {},
                    1,
                    "ovela-desktop: listen tcp 127.0.0.1:65536: address 65536: invalid port\n"},
        FailedStart{"NegativePort",
                    {"-listen", "127.0.0.1:-1"},
                    {},
                    1,
                    "ovela-desktop: listen tcp 127.0.0.1:-1: address -1: invalid port\n"},
        FailedStart{"UnknownFlag", {"-x"}, {}, 2, "flag provided but not defined: -x\nUsage of "},
        FailedStart{"Help", {"-h"}, {}, 0, "Usage of "},
        FailedStart{"NoConfigFolder",
                    {},
                    {{"XDG_CONFIG_HOME", "<unset>"}, {"HOME", "<unset>"}},
                    1,
                    "ovela-desktop: resolving user config directory: neither $XDG_CONFIG_HOME "
                    "nor $HOME are defined\n"}),
    [](const auto& row) { return row.param.name; });

// The first reply must arrive whole although it announces the end of the host that sends it. The
// second reply is not checked, as the shutdown may have begun by then; what counts is the status
// 0.
TEST(HostShutdown, QuitEndsWithStatusZero) {
  HostProcess host;
  auto reply = request(host.port(), "POST", "/api/quit");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  // A second quit before the first takes effect shuts down once all the same.
  request(host.port(), "POST", "/api/quit");
  EXPECT_EQ(host.waitExit(), 0) << host.stderrText();
}

class ShutdownSignal : public ::testing::TestWithParam<int> {};

// Status 0 tells a caught signal from a deadly one, which would leave no status. The prefix
// searched for is the one that the failed starts above write, so its absence means that no such
// error was reported.
TEST_P(ShutdownSignal, EndsWithStatusZero) {
  HostProcess host;
  host.sendSignal(GetParam());
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.stderrText().find("ovela-desktop:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(HostShutdown, ShutdownSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& row) {
                           return std::string{row.param == SIGINT ? "Sigint" : "Sigterm"};
                         });

// The order of the steps matters: the idle connection's close proves that the shutdown has begun,
// and only then does the rest of the body go out. The request is thus completed during the
// shutdown and not before it.
TEST(HostShutdown, BusyRequestFinishesWithinTheLimitAndIdleOnesAreClosed) {
  HostProcess host;
  Connection idle{host.port()};
  // A completed exchange makes this a kept-alive connection that waits for its next request, not
  // one that has yet to send its first.
  const auto info = idle.exchange(requestText(host.port(), "GET", "/api/info"), 20s);
  EXPECT_TRUE(info && info->status == 200);

  Connection busy{host.port()};
  // The document has 29 bytes: the first 5 go out with the head and the other 24 after the
  // shutdown has begun.
  const std::string document = "{\"written\":\"during shutdown\"}";
  // The 100 Continue tells that the host is reading this request's body.
  busy.send(
      "PUT /api/local-state HTTP/1.1\r\nHost: x.localhost\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(document.size()) + "\r\n\r\n" + document.substr(0, 5));
  const auto interim = busy.receive(20s);
  EXPECT_TRUE(interim && interim->status == 100);
  request(host.port(), "POST", "/api/quit");
  EXPECT_TRUE(idle.closedWithin(3s)) << "an idle connection is closed at once";
  busy.send(document.substr(5));
  const auto stored = busy.receive(20s);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "{\"ok\":true}");
  // The host must tell the client that this connection takes no further request.
  EXPECT_NE(stored->head.find("\r\nConnection: close\r\n"), std::string::npos) << stored->head;
  EXPECT_EQ(host.waitExit(), 0);
  // Read after the exit, so the file shows what the host left behind: the whole document, not just
  // a reply that said so.
  std::ifstream in{host.configDir() / "Ovela" / "state.json"};
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), document);
}

TEST(HostShutdown, ConnectionsBusyPastTheLimitDoNotHoldTheHost) {
  HostProcess host;
  Connection stuck{host.port()};
  holdBusy(stuck);
  // Taken before the signal, so the measured time includes the host's whole wait. The bound of
  // 2900 ms leaves 100 ms of slack below the 3 s; it catches a host that drops busy connections at
  // once, while the status 0 shows that giving up on one is still an orderly end.
  const auto start = std::chrono::steady_clock::now();
  host.sendSignal(SIGTERM);
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms) << "the busy connection had 3 s";
}

// A HEAD reply keeps the Content-Length that the body would have, here 61, but must end with the
// blank line that closes the head.
TEST(HostHttp, HeadAnswersHeadersOnly) {
  HostProcess host;
  const std::string head = rawExchange(
      host.port(), "HEAD /api/info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: 61\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after the head";

  // A refusal after a HEAD on the same connection still carries its body.
  const std::string both = rawExchange(host.port(),
                                       "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                       "GET / HTTP/1.1\r\nHost: localhost\r\nBad Field\r\n\r\n");
  // "Bad Field" has no colon, so the second request is refused. Its text must follow the blank
  // line directly; if the HEAD's rule of leaving out the body carried over, the reply would stop
  // at that blank line.
  EXPECT_TRUE(both.ends_with("\r\n\r\nbad request: bad field\n")) << both.substr(both.size() - 200);
}

TEST(HostHttp, KeepAlivePipeliningAndHttp10) {
  HostProcess host;
  Connection connection{host.port()};
  // Both requests go out in one send, so the second can reach the host before the first is
  // answered; it must be kept and answered in its turn.
  connection.send(requestText(host.port(), "GET", "/api/info") +
                  requestText(host.port(), "GET", "/api/local-state"));
  // Two replies on one connection, in order.
  const auto info = connection.receive(20s);
  const auto state = connection.receive(20s);
  ASSERT_TRUE(info && state);
  EXPECT_TRUE(info->head.starts_with("HTTP/1.1 200 OK\r\n")) << info->head;
  EXPECT_NE(info->body.find("\"desktop\":true"), std::string::npos) << info->body;
  EXPECT_TRUE(state->head.starts_with("HTTP/1.1 200 OK\r\n")) << state->head;
  EXPECT_EQ(state->body, "{}");

  // HTTP/1.0 asks for no Host field, so this bare request is valid, and the reply must name the
  // same version.
  const std::string old = rawExchange(host.port(), "GET /api/local-state HTTP/1.0\r\n\r\n", 5s);
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 OK\r\n")) << old;
  EXPECT_TRUE(old.ends_with("\r\n\r\n{}"));
}

TEST(HostHttp, OversizedStateBodiesAreRefused) {
  HostProcess host;
  const std::string refusal = "state payload longer than 1048576 bytes\n";
  // Its first MiB alone is one valid document, but not the one sent.
  const std::string valid = "{\"a\":1}";
  // 7 bytes of JSON, 1048569 spaces and 5000 more make 1053576 bytes. Spaces after a document are
  // valid JSON, so a host that read just the first 1048576 bytes would find a good document and
  // store it; the test demands a refusal instead.
  std::string padded = valid + std::string((1 << 20) - valid.size() + 5000, ' ');
  auto cut = request(host.port(), "PUT", "/api/local-state", padded);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, refusal);

  // 8 bytes before the filling and 2 after it make 1048586, 10 above the limit. Cut at the limit
  // this would be broken JSON, yet the refusal must name the length and not a syntax error.
  const std::string object = "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
  auto refused = request(host.port(), "PUT", "/api/local-state", object);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, refusal);
  // Neither refused body may have been stored, not even in part.
  EXPECT_EQ(request(host.port(), "GET", "/api/local-state").body, "{}");
}

// One test for both time limits, as each takes 10 s to show.
TEST(HostHttp, HeaderLimitCountsFromAcceptButIdleKeepAliveWaits) {
  HostProcess host;
  Connection silent{host.port()};
  Connection slowHead{host.port()};
  Connection keptAlive{host.port()};
  const auto first = keptAlive.exchange(requestText(host.port(), "GET", "/api/info"), 20s);
  EXPECT_TRUE(first && first->status == 200);
  // The first bytes of a head must not restart the limit: this connection was opened right after
  // the silent one and has to close within 2 s of it.
  slowHead.send("GET /api/info HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closedWithin(15s));
  // The clock was started after the connections were opened and one exchange was made, so slightly
  // less than the full 10 s can be left; hence 9 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_TRUE(slowHead.closedWithin(2s));
  // The kept-alive connection has waited as long, and still answers.
  const auto later = keptAlive.exchange(requestText(host.port(), "GET", "/api/local-state"), 20s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  EXPECT_EQ(later->body, "{}");
}

// A stand-in xdg-open in a folder of its own, which writes down the
// arguments it was started with.
class BrowserLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = bin_.path() / "opened";
    std::ofstream script{bin_.path() / "xdg-open"};
    // Writes one line for each argument and appends, so a second launch or an extra argument would
    // show up as a further line.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record_.string() << "'\n";
    // Closing writes out the buffered text, so the script is complete before a host can run it.
    script.close();
    // Includes the right to execute, without which the script could not be started from PATH.
    fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
  }

  // The host with PATH set to `path`.
  HostProcess::Options withStandIn(std::vector<std::string> args, std::string path) {
    HostProcess::Options options;
    // Replaces the default arguments altogether, so an empty list starts the host with none.
    options.args = std::move(args);
    options.env["PATH"] = std::move(path);
    return options;
  }
  // PATH with the stand-in first.
  std::string standInFirst() const { return bin_.path().string() + ":/usr/bin:/bin"; }
  // Waits for the record to appear, at most `limit`, and returns an empty string if it never does.
  std::string opened(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // The shell creates the file before printf writes to it, so the text gets a moment to arrive.
    std::this_thread::sleep_for(50ms);
    std::ifstream in{record_};
    return std::string(std::istreambuf_iterator<char>{in}, {});
  }
  // The kernel lists children by the thread that started them, so the lists of all the threads are
  // read. In a stat line the state follows the name in parentheses, so ") Z " marks a child that
  // has ended but was not waited for. A child that vanishes in between gives an empty text and
  // does not count.
  static bool hasZombieChild(pid_t pid) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream children{task.path() / "children"};
      for (pid_t child; children >> child;) {
        std::ifstream stat{"/proc/" + std::to_string(child) + "/stat"};
        std::string text(std::istreambuf_iterator<char>{stat}, {});
        if (text.find(") Z ") != std::string::npos) return true;
      }
    }
    return false;
  }

  TempFolder bin_{"ovela-bin"};
  fs::path record_;
};

// The record must hold the URL as its single line. The pause gives the launched script time to end
// and the host time to collect it before the search for zombies.
TEST_F(BrowserLaunch, OpensThePageUrlThroughTheFirstCandidate) {
  HostProcess host{withStandIn({}, standInFirst())};
  EXPECT_EQ(opened(10s), host.url() + "\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(hasZombieChild(host.pid()));
}

// The no-open switch set false opens the page; set, it does not.
class NoOpenSwitch : public BrowserLaunch, public ::testing::WithParamInterface<bool> {};

// The two cases also cover both spellings, with two dashes and a value and with one dash and none.
TEST_P(NoOpenSwitch, Decides) {
  const bool opens = GetParam();
  HostProcess host{withStandIn({opens ? "--no-open=false" : "-no-open"}, standInFirst())};
  if (opens) {
    EXPECT_EQ(opened(10s), host.url() + "\n");
  } else {
    // That nothing opens can be shown only by waiting, so this case takes the full second.
    EXPECT_EQ(opened(1s), "");
  }
}

INSTANTIATE_TEST_SUITE_P(BrowserLaunch, NoOpenSwitch, ::testing::Bool(), [](const auto& row) {
  return row.param ? std::string{"SetFalseOpens"} : std::string{"SetKeepsClosed"};
});

// The descriptors a process holds, by number.
std::vector<int> descriptorsOf(pid_t pid) {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// A browser keeps running after the host ends: one that held the host's
// listener would keep its port taken, so that the next host lands on
// another port and the restored tab's address is lost.
TEST_F(BrowserLaunch, TheBrowserHoldsNothingOfTheHostsButItsStandardStreams) {
  const fs::path pidFile = bin_.path() / "browser.pid";
  {
    std::ofstream script{bin_.path() / "xdg-open"};
    script << "#!/bin/sh\necho $$ > '" << pidFile.string() << ".tmp'\nmv '" << pidFile.string()
           << ".tmp' '" << pidFile.string() << "'\nexec sleep 60\n";
  }
  HostProcess host{withStandIn({}, standInFirst())};
  // Connections of the page's, open while the browser starts.
  Connection events{host.port()};
  events.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(pidFile)) << "the browser was not started";
  pid_t browser = 0;
  std::ifstream{pidFile} >> browser;
  ASSERT_GT(browser, 0);
  std::this_thread::sleep_for(100ms);  // past its exec
  EXPECT_EQ(descriptorsOf(browser), (std::vector<int>{0, 1, 2}));
  ::kill(browser, SIGKILL);
}

// Every descriptor of the running host is closed on exec, those its
// libraries open included (Asio's sockets are not, by themselves): a
// program started any other way inherits none of them either.
TEST(HostDescriptors, AreAllClosedOnExec) {
  HostProcess host;
  Connection events{host.port()};
  events.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string stream;
  for (int i = 0; i < 50 && stream.find("event: hello") == std::string::npos; ++i) {
    stream += events.receiveSome(100ms);
  }
  ASSERT_NE(stream.find("event: hello"), std::string::npos) << stream;
  Connection keptAlive{host.port()};
  ASSERT_TRUE(keptAlive.exchange("GET /api/info HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  constexpr unsigned kCloseOnExec = 02000000;  // O_CLOEXEC in fdinfo's octal flags
  const auto fds = descriptorsOf(host.pid());
  EXPECT_GE(fds.size(), 6u) << "the listener, two connections and the loop's own";
  for (int fd : fds) {
    if (fd <= 2) continue;
    std::ifstream info{"/proc/" + std::to_string(host.pid()) + "/fdinfo/" + std::to_string(fd)};
    std::string name;
    std::string flags;
    while (info >> name && name != "flags:") {
    }
    info >> flags;
    std::error_code ec;
    const auto target =
        fs::read_symlink("/proc/" + std::to_string(host.pid()) + "/fd/" + std::to_string(fd), ec);
    EXPECT_TRUE(std::stoul(flags, nullptr, 8) & kCloseOnExec)
        << "descriptor " << fd << " (" << target.string() << ") flags " << flags;
  }
}

TEST_F(BrowserLaunch, WithoutAnyBrowserTheHostServesSilently) {
  HostProcess host{withoutDesktop(withStandIn({}, (bin_.path() / "empty").string()))};
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(request(host.port(), "GET", "/api/info").status, 200);
  const std::string text = linesOf(host, 4);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex{std::string{kNoBusLine}})) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex{std::string{kNoIdleLine}})) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex{std::string{kNoQuietLine}})) << text;
}

}  // namespace
}  // namespace ovela::test
