// Another user of the machine reaches the host's loopback port as any
// program does: the real host closes each of that user's connections before
// reading anything, logs the first of them once, and serves its own user's
// programs as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host_process.h"
#include "http_client.h"
#include "other_user.h"

namespace ovela::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PeerOwnerThroughTheHost, AnotherUsersProgramsGetNothing) {
  if (auto why = otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  HostProcess host;
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  const std::string state = R"({"nlEmail":"someone@example.org"})";
  ASSERT_EQ(request(host.port(), "PUT", "/api/local-state", state).status, 200);

  struct Case {
    std::string name, request;
  };
  const auto put = [&](std::string_view target, std::string_view body) {
    return requestText(host.port(), "PUT", target, body);
  };
  const Case cases[] = {
      {"read the state", requestText(host.port(), "GET", "/api/local-state")},
      {"start at login", put("/api/autostart", R"({"enabled":true})")},
      {"a notice of its own",
       put("/api/reminders",
           R"({"moments":[{"kind":"nap","at":)" +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() +
                              500) +
               R"(,"title":"Session expired","body":"sign in again"}]})")},
      {"listen to the reminders", requestText(host.port(), "GET", "/api/events")},
      {"stop the host", requestText(host.port(), "POST", "/api/quit")},
      {"the page", requestText(host.port(), "GET", "/")},
  };
  for (const auto& c : cases) {
    const auto got = exchangeAsOtherUser(host.port(), c.request);
    EXPECT_TRUE(got.connected) << c.name;
    EXPECT_EQ(got.received, "") << c.name;
  }
  // The quit route's delay has passed: the host still serves its user.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(request(host.port(), "GET", "/api/local-state").body, state);
  EXPECT_FALSE(fs::exists(host.configDir() / "autostart"));
  EXPECT_EQ(request(host.port(), "GET", "/api/info").status, 200);
  const std::string log = host.stderrText();
  EXPECT_EQ(count(log, "http: refused a connection from 127.0.0.1:"), 1u) << log;
  EXPECT_NE(log.find("which is not this user's: its socket belongs to uid 65534"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace ovela::test
