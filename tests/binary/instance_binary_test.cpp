// One host per state folder, with the real binary: a second launch hands
// over to the running host, launches at the same moment end with one host,
// a stale or foreign record is replaced, -listen starts a host as always,
// the port stays from one start to the next; and the login start's routes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "desktop/autostart.h"
#include "free_port.h"
#include "host_process.h"
#include "http_client.h"
#include "instance/instance_record.h"
#include "other_user.h"

namespace ovela::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty path when the folder can't be made, which SetUp checks for. mkdtemp writes the
// chosen name over the six X's in place, so the pattern has to be a mutable string.
fs::path makeTempDir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// A file that is missing or can't be opened reads as an empty string, so opened() can poll before
// the launcher has run for the first time.
std::string readFile(const fs::path& path) {
  std::ifstream in{path};
  return std::string(std::istreambuf_iterator<char>{in}, {});
}

// Launches that share one configuration folder, with a stand-in browser
// launcher on the search path that writes each URL it is given to a file.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = makeTempDir("ovela-instance");
    bin_ = makeTempDir("ovela-instance-bin");
    ASSERT_FALSE(config_.empty() || bin_.empty());
    opened_ = bin_ / "opened";
    std::ofstream script{bin_ / "xdg-open"};
    // printf repeats its format for each argument and >> appends, so the file gains one line per
    // URL across launches and its newline count is the number of URLs.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_.string() << "'\n";
    // Closing flushes the script to disk before a launch can run it.
    script.close();
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  // Runs even if SetUp failed; remove_all on an empty path removes nothing.
  void TearDown() override {
    fs::remove_all(config_);
    fs::remove_all(bin_);
  }

  // Builds the options but starts nothing; constructing a HostProcess from them does that. Tests
  // pass false for waitForUrl where the launch may hand over instead of serving.
  HostProcess::Options launch(std::vector<std::string> args, bool waitForUrl = true) {
    HostProcess::Options options;
    options.args = std::move(args);
    options.env["XDG_CONFIG_HOME"] = config_.string();
    options.env["PATH"] = bin_.string() + ":/usr/bin:/bin";
    options.waitForUrl = waitForUrl;
    return options;
  }
  fs::path recordFile() const { return config_ / "Ovela" / "instance.record"; }
  // Parses the file anew on each call, so a test can compare the record before and after another
  // launch.
  std::optional<InstanceRecord> record() const {
    return parseInstanceRecord(readFile(recordFile()));
  }
  // The URLs the stand-in was given, once `count` have come (or 10 s passed).
  std::string opened(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const std::string text = readFile(opened_);
      // Uses >= so that surplus URLs also end the wait: with count 1 and two lines in the file,
      // both are returned and the caller's exact comparison fails. After the deadline the text
      // comes back as it is, for the same comparison.
      if (std::count(text.begin(), text.end(), '\n') >= long(count) ||
          std::chrono::steady_clock::now() > deadline) {
        return text;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Lets a launch that was not to open the browser have done so by now.
  std::string openedAfterAWhile() {
    std::this_thread::sleep_for(500ms);
    return readFile(opened_);
  }
  // Returns once the process has ended, so a following launch doesn't find this host still
  // serving.
  static void quit(HostProcess& host) {
    EXPECT_EQ(request(host.port(), "POST", "/api/quit").status, 200);
    EXPECT_EQ(host.waitExit(), 0) << host.stderrText();
  }

  fs::path config_, bin_, opened_;
};

std::string linePattern(const std::string& message, const std::string& url) {
  return R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO )" + message +
         " url=" + std::regex_replace(url, std::regex{R"([.])"}, R"(\.)") + " os=linux\n";
}
std::regex lineOf(const std::string& message, const std::string& url) {
  if (message != "Ovela Desktop running") return std::regex{linePattern(message, url)};
  // A serving host may go on to say that the desktop shows no notifications,
  // and which way it sees time away and do-not-disturb (in either order).
  return std::regex{
      linePattern(message, url) +
      R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d desktop notifications off: [^\n]*\n)?)" +
      R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO (time away|do not disturb)[^\n]*\n){0,2})"};
}

TEST_F(Instance, ASecondLaunchOpensTheRunningPageAndEnds) {
  HostProcess first{launch({"-no-open"})};
  ASSERT_FALSE(first.url().empty()) << first.stderrText();
  EXPECT_EQ(record(), loopbackRecord(first.pid(), first.port()));

  HostProcess second{launch({}, false)};
  EXPECT_EQ(second.waitExit(), 0);
  EXPECT_TRUE(
      std::regex_match(second.stderrText(), lineOf("Ovela Desktop already running", first.url())))
      << second.stderrText();
  EXPECT_EQ(opened(1), first.url() + "\n");

  HostProcess quiet{launch({"-no-open"}, false)};
  EXPECT_EQ(quiet.waitExit(), 0);
  EXPECT_TRUE(
      std::regex_match(quiet.stderrText(), lineOf("Ovela Desktop already running", first.url())))
      << quiet.stderrText();
  // The file still holds the line from the second launch, so the expected text is one URL, not an
  // empty string.
  EXPECT_EQ(openedAfterAWhile(), first.url() + "\n") << "-no-open only prints the URL";

  EXPECT_EQ(request(first.port(), "GET", "/api/info").status, 200) << "the first serves on";
  EXPECT_EQ(record(), loopbackRecord(first.pid(), first.port()));
}

TEST_F(Instance, LaunchesAtTheSameMomentEndWithOneHost) {
  // Repeating the race gives different interleavings a chance. From the second round on, the
  // launches also start with a record on disk from the host that quit in the round before.
  constexpr int kRounds = 10;
  constexpr std::size_t kLaunches = 3;
  for (int round = 0; round < kRounds; ++round) {
    // The launcher appends, so lines from the round before would satisfy the count in opened() too
    // early.
    fs::remove(opened_);
    std::vector<std::unique_ptr<HostProcess>> launches;
    for (std::size_t i = 0; i < kLaunches; ++i) {
      launches.push_back(std::make_unique<HostProcess>(launch({}, false)));
    }
    // Each launch writes one line: the one host its start-up line, the
    // others the line that they handed over.
    HostProcess* server = nullptr;
    std::vector<std::string> lines;
    for (auto& process : launches) {
      std::string text;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while ((text = process->stderrText()).find('\n') == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
      }
      // "INFO" directly before the name keeps this from matching the "already running" line of a
      // launch that handed over.
      if (text.find("INFO Ovela Desktop running ") != std::string::npos) {
        EXPECT_EQ(server, nullptr) << "round " << round << ": a second host";
        server = process.get();
      }
      lines.push_back(text);
    }
    ASSERT_NE(server, nullptr) << "round " << round << ": no host";
    const std::string url = record()->url;
    // Each of the three launches opens the same URL, the host included, so the expected text is
    // that URL three times and the order of arrival doesn't matter.
    std::string expectedOpened;
    for (std::size_t i = 0; i < kLaunches; ++i) {
      expectedOpened += url + "\n";
      if (launches[i].get() == server) {
        EXPECT_TRUE(std::regex_match(lines[i], lineOf("Ovela Desktop running", url))) << lines[i];
        // The host is still serving here; its exit is awaited after the quit request at the end of
        // the round.
        continue;
      }
      EXPECT_EQ(launches[i]->waitExit(), 0) << "round " << round;
      EXPECT_TRUE(std::regex_match(lines[i], lineOf("Ovela Desktop already running", url)))
          << "round " << round << ": " << lines[i];
    }
    EXPECT_EQ(opened(kLaunches), expectedOpened) << "round " << round;
    EXPECT_EQ(record()->pid, server->pid());
    EXPECT_EQ(request(record()->port, "POST", "/api/quit").status, 200);
    EXPECT_EQ(server->waitExit(), 0);
  }
}

TEST_F(Instance, ARecordLeftByAKilledHostIsReplaced) {
  HostProcess killed{launch({"-no-open"})};
  ASSERT_FALSE(killed.url().empty()) << killed.stderrText();
  // SIGKILL can't be caught, so the host gets no chance to tidy up its record.
  killed.sendSignal(SIGKILL);
  killed.waitExit();
  ASSERT_EQ(record(), loopbackRecord(killed.pid(), killed.port())) << "the record stays";

  HostProcess next{launch({"-no-open"})};
  // The new host is expected at the killed one's URL: the port carries over from the old record
  // while the process id changes.
  EXPECT_TRUE(std::regex_match(next.stderrText(), lineOf("Ovela Desktop running", killed.url())))
      << next.stderrText();
  EXPECT_EQ(record(), loopbackRecord(next.pid(), killed.port()));
  EXPECT_EQ(request(next.port(), "GET", "/api/info").status, 200);
}

TEST_F(Instance, AForeignProgramOnTheRecordedPortIsPassedOver) {
  HostProcess first{launch({"-no-open"})};
  ASSERT_FALSE(first.url().empty()) << first.stderrText();
  const auto port = first.port();
  quit(first);
  // A listener that takes connections into its queue and answers none.
  const int foreign = bindLoopback(port, true, true);
  ASSERT_GE(foreign, 0);
  // A live process of the record, that of this test, makes the launch ask
  // the port; the foreign program there never answers as Ovela.
  std::ofstream{recordFile()} << formatInstanceRecord(loopbackRecord(::getpid(), port));

  HostProcess next{launch({}, true)};
  ASSERT_FALSE(next.url().empty()) << next.stderrText();
  // The recorded port is still held by the foreign listener, so the host has to settle on another
  // and record that one.
  EXPECT_NE(next.port(), port);
  EXPECT_EQ(record(), loopbackRecord(next.pid(), next.port()));
  EXPECT_EQ(opened(1), next.url() + "\n");
  EXPECT_TRUE(std::regex_match(next.stderrText(), lineOf("Ovela Desktop running", next.url())))
      << next.stderrText();
  ::close(foreign);
}

// The record outlives its host, and its process id is soon another
// process's: another user who takes the recorded port and answers as Ovela
// does not get the next launch's browser at the user's origin.
TEST_F(Instance, AnotherUserOnTheEndedHostsPortDoesNotGetTheNextLaunch) {
  if (auto why = otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  HostProcess first{launch({"-no-open"})};
  ASSERT_FALSE(first.url().empty()) << first.stderrText();
  const auto info = request(first.port(), "GET", "/api/info");
  const auto port = first.port();
  quit(first);
  OtherUserServer other{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(info.body.size()) + "\r\n\r\n" + info.body,
                        port};
  ASSERT_EQ(other.port(), port) << "the other user took the port";
  // The host's process id, now one of another process (this test's).
  std::ofstream{recordFile()} << formatInstanceRecord(loopbackRecord(::getpid(), port));

  HostProcess next{launch({}, true)};
  ASSERT_FALSE(next.url().empty()) << next.stderrText();
  EXPECT_TRUE(std::regex_match(next.stderrText(), lineOf("Ovela Desktop running", next.url())))
      << next.stderrText();
  EXPECT_NE(next.port(), port);
  EXPECT_EQ(opened(1), next.url() + "\n") << "the browser goes to this user's own host";
  EXPECT_EQ(record(), loopbackRecord(next.pid(), next.port()));
}

TEST_F(Instance, AnExplicitListenAddressStartsAHostWithoutLooking) {
  {
    // Port 0 lets the system pick a free port.
    HostProcess alone{launch({"-no-open", "-listen", "127.0.0.1:0"})};
    ASSERT_FALSE(alone.url().empty()) << alone.stderrText();
    // Neither a lock nor a record appears: a launch with -listen stays out of the bookkeeping that
    // the other launches share.
    EXPECT_FALSE(fs::exists(config_ / "Ovela" / "instance.lock"));
    EXPECT_FALSE(fs::exists(recordFile()));
    quit(alone);
  }
  HostProcess first{launch({"-no-open"})};
  ASSERT_FALSE(first.url().empty()) << first.stderrText();
  // Covers both spellings, the address as a separate argument and joined with an equals sign after
  // two dashes.
  for (const auto& args : {std::vector<std::string>{"-listen", "127.0.0.1:0"},
                           std::vector<std::string>{"--listen=127.0.0.1:0"}}) {
    fs::remove(opened_);
    HostProcess other{launch(args)};
    ASSERT_FALSE(other.url().empty()) << other.stderrText();
    EXPECT_NE(other.port(), first.port());
    EXPECT_EQ(request(other.port(), "GET", "/api/info").status, 200);
    EXPECT_EQ(opened(1), other.url() + "\n") << "it opens its own page";
    EXPECT_EQ(record(), loopbackRecord(first.pid(), first.port())) << "and leaves the record";
    quit(other);
  }
}

TEST_F(Instance, TheHostKeepsItsPortFromOneStartToTheNext) {
  HostProcess first{launch({"-no-open"})};
  ASSERT_FALSE(first.url().empty()) << first.stderrText();
  // A connection that the host closes leaves the port in TIME_WAIT.
  EXPECT_EQ(request(first.port(), "GET", "/api/info").status, 200);
  quit(first);
  struct stat info {};
  ASSERT_EQ(::stat(recordFile().c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Each pass first checks that the port outlived the previous stop: the SIGTERM host follows the
  // quit request, the SIGINT host follows SIGTERM. Waiting for the exit keeps the next launch from
  // handing over.
  for (int signal : {SIGTERM, SIGINT}) {
    HostProcess next{launch({"-no-open"})};
    EXPECT_EQ(next.url(), first.url()) << next.stderrText();
    next.sendSignal(signal);
    EXPECT_EQ(next.waitExit(), 0);
  }
}

TEST_F(Instance, AutostartRoutesMakeAndRemoveAValidEntry) {
  HostProcess host{launch({"-no-open"})};
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  const fs::path entry = config_ / "autostart" / "example.norvex.Ovela.desktop";
  const auto put = [&](const std::string& body, const std::string& headers = {}) {
    return request(host.port(), "PUT", "/api/autostart", body, headers);
  };
  EXPECT_EQ(request(host.port(), "GET", "/api/autostart").body, R"({"enabled":false})");

  const Reply on = put(R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, R"({"enabled":true})");
  const std::string text = readFile(entry);
  EXPECT_NE(text.find("\nExec=" + quoteExecArgument(fs::canonical(hostBinary()).string()) +
                      " -no-open\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
  EXPECT_EQ(request(host.port(), "GET", "/api/autostart").body, R"({"enabled":true})");

  EXPECT_EQ(put(R"({"enabled":false})", "Sec-Fetch-Site: cross-site\r\n").status, 403);
  EXPECT_EQ(put(R"({"enabled":false})", "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(put("{\"enabled\":0}").status, 400);
  EXPECT_EQ(readFile(entry), text) << "refused requests change nothing";

  EXPECT_EQ(put(R"({"enabled":false})").body, R"({"enabled":false})");
  EXPECT_FALSE(fs::exists(entry));

  fs::remove(config_ / "autostart");
  std::ofstream{config_ / "autostart"} << "a file where the folder belongs";
  const Reply failed = put(R"({"enabled":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.ends_with(": Not a directory\n")) << failed.body;
  EXPECT_EQ(request(host.port(), "GET", "/api/autostart").body, R"({"enabled":false})");
}

// An entry for an executable under a folder with '%' would name a program
// that no launcher starts: the route says why and writes nothing.
TEST_F(Instance, AutostartRefusesAnExecutablePathThatNoLauncherStarts) {
  const fs::path folder = bin_ / "pct%u";
  fs::create_directories(folder);
  fs::copy_file(hostBinary(), folder / "ovela-desktop");
  fs::permissions(folder / "ovela-desktop", fs::perms::owner_all);
  const char* before = std::getenv("OVELA_HOST_BINARY");
  const std::string saved = before ? before : "";
  ::setenv("OVELA_HOST_BINARY", (folder / "ovela-desktop").c_str(), 1);
  HostProcess host{launch({"-no-open"})};
  if (before) {
    ::setenv("OVELA_HOST_BINARY", saved.c_str(), 1);
  } else {
    ::unsetenv("OVELA_HOST_BINARY");
  }
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  const Reply refused = request(host.port(), "PUT", "/api/autostart", R"({"enabled":true})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "the executable's path cannot stand in a desktop entry: it holds '%', which desktops "
            "read as a field code\n");
  EXPECT_FALSE(fs::exists(config_ / "autostart" / "example.norvex.Ovela.desktop"));
  EXPECT_EQ(request(host.port(), "GET", "/api/autostart").body, R"({"enabled":false})");
}

}  // namespace
}  // namespace ovela::test
