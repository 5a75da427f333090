// The real host on a private session bus whose notification service takes
// the name and never answers: nothing it does (or does not do) holds the
// serving of requests or the alarms.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "desktop_bench.h"
#include "event_stream.h"
#include "host_process.h"
#include "http_client.h"
#include "temp_folder.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;

std::int64_t wallMs(WallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The host asks the service what it can do as it starts, and gives up
// after 3 s: everything here happens while the question is open.
TEST(DesktopHost, AServiceThatNeverAnswersHoldsNeitherRequestsNorAlarms) {
  if (const auto missing = DesktopBench::missingProgram(DesktopBench::Parts::busOnly);
      !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  DesktopBench bench{DesktopBench::Parts::busOnly};
  ASSERT_EQ(bench.failure(), "");
  SilentService silent;
  ASSERT_TRUE(silent.owns());

  HostProcess host;
  const auto asked = [&] {
    return std::ranges::any_of(bench.monitored(), [](const auto& record) {
      return record.is("method call", "GetCapabilities");
    });
  };
  for (auto deadline = SteadyClock::now() + 10s; !asked() && SteadyClock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(asked()) << host.stderrText();

  EXPECT_EQ(request(host.port(), "GET", "/").status, 200);
  EventStream page{host.port()};
  ASSERT_TRUE(page.next());
  const std::int64_t at = wallMs(WallClock::now() + 300ms);
  EXPECT_EQ(request(host.port(), "PUT", "/api/reminders",
                    "{\"notify\":true,\"moments\":[{\"kind\":\"nap\",\"at\":" + std::to_string(at) +
                        ",\"title\":\"Nap over\",\"body\":\"Time to get up\"}]}")
                .status,
            200);
  std::optional<Event> due;
  while ((due = page.next(5s)) && due->name != "due") {
  }
  ASSERT_TRUE(due) << "the alarm did not fire";
  EXPECT_GE(wallMs(due->arrived), at);
  EXPECT_FALSE(host.stderrText().contains("no answer within"))
      << "the host served only once the question had timed out: " << host.stderrText();
}

// Waits until the host's log holds `text`.
bool logSays(HostProcess& host, std::string_view text) {
  for (auto deadline = SteadyClock::now() + 10s; SteadyClock::now() < deadline;) {
    if (host.stderrText().contains(text)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A notification service that starts after the host (a desktop whose
// daemon comes late, or was restarted): the host's notices reach it.
TEST(DesktopHost, ANotificationServiceThatComesAfterTheHostShowsItsNotices) {
  if (const auto missing = DesktopBench::missingProgram(DesktopBench::Parts::withDisplay);
      !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  DesktopBench bench{DesktopBench::Parts::withDisplay};
  ASSERT_EQ(bench.failure(), "");
  HostProcess host;
  ASSERT_TRUE(logSays(host, "desktop notifications off: no notification service"))
      << host.stderrText();

  ASSERT_TRUE(bench.startNotifications());
  ASSERT_TRUE(logSays(host, "desktop notifications on")) << host.stderrText();
  const std::int64_t at = wallMs(WallClock::now() + 200ms);
  EXPECT_EQ(request(host.port(), "PUT", "/api/reminders",
                    "{\"notify\":true,\"moments\":[{\"kind\":\"nap\",\"at\":" + std::to_string(at) +
                        ",\"title\":\"Nap over\",\"body\":\"Up\"}]}")
                .status,
            200);
  for (auto deadline = SteadyClock::now() + 10s;
       bench.shown().empty() && SteadyClock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bench.shown().size(), 1u) << host.stderrText();
  EXPECT_EQ(bench.shown().front().summary, "Nap over");
  EXPECT_EQ(bench.shown().front().timeout, "0");
}

// The history of breaks a user builds through the notices, end to end: a
// break done from its notice with no page open, one postponed from its
// notice while a page is open (which reports it too), each counted once,
// and all of it still there after the host starts again.
TEST(DesktopHost, BreaksHandledFromTheirNoticesAreInTheHistoryOnceAndStayThere) {
  if (const auto missing = DesktopBench::missingProgram(DesktopBench::Parts::withNotifications);
      !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  DesktopBench bench{DesktopBench::Parts::withNotifications};
  ASSERT_EQ(bench.failure(), "");
  TempFolder root{"ovela-history-desk"};
  HostProcess::Options options;
  options.env["XDG_CONFIG_HOME"] = root.path().string();
  // Eye breaks completed, postponed and due today and yesterday: "1 0 1".
  const auto counts = [](unsigned short port) {
    auto reply = request(port, "GET", "/api/history?days=2");
    if (reply.status != 200) return reply.body;
    std::int64_t sums[3] = {};
    const auto doc = boost::json::parse(reply.body);
    for (const auto& day : doc.at("days").as_array()) {
      const auto& eye = day.at("eye");
      sums[0] += eye.at("completed").as_int64();
      sums[1] += eye.at("postponed").as_int64();
      sums[2] += eye.at("due").as_int64();
    }
    return std::to_string(sums[0]) + " " + std::to_string(sums[1]) + " " + std::to_string(sums[2]);
  };
  const auto eyeDue = [](std::int64_t at) {
    return "{\"notify\":true,\"moments\":[{\"kind\":\"eye\",\"at\":" + std::to_string(at) +
           ",\"title\":\"Eye break\",\"body\":\"Look away\",\"period\":1200000,"
           "\"postpone\":300000,\"actions\":{\"done\":\"Done\",\"later\":\"Not now\"}}]}";
  };
  const auto shownCount = [&bench](std::size_t count) {
    for (auto deadline = SteadyClock::now() + 10s;
         bench.shown().size() < count && SteadyClock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    return bench.shown().size() >= count;
  };
  const auto eventually = [](auto check) {
    for (auto deadline = SteadyClock::now() + 10s; !check() && SteadyClock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    return check();
  };
  {
    HostProcess host{options};
    ASSERT_FALSE(host.url().empty()) << host.stderrText();
    // No page: the host records the press itself.
    const std::int64_t first = wallMs(WallClock::now() + 200ms);
    ASSERT_EQ(request(host.port(), "PUT", "/api/reminders", eyeDue(first)).status, 200);
    ASSERT_TRUE(shownCount(1)) << host.stderrText();
    ASSERT_TRUE(bench.press("done"));
    EXPECT_TRUE(eventually([&] { return counts(host.port()) == "1 0 1"; })) << counts(host.port());

    // With a page: the press goes to the page, which reports it as well.
    EventStream page{host.port()};
    ASSERT_TRUE(page.next());
    const std::int64_t second = wallMs(WallClock::now() + 200ms);
    ASSERT_EQ(request(host.port(), "PUT", "/api/reminders", eyeDue(second)).status, 200);
    ASSERT_TRUE(shownCount(2)) << host.stderrText();
    ASSERT_TRUE(bench.press("later"));
    std::optional<Event> action;
    while ((action = page.next(10s)) && action->name != "action") {
    }
    ASSERT_TRUE(action);
    EXPECT_EQ(action->data, R"({"kind":"eye","action":"later"})");
    EXPECT_EQ(counts(host.port()), "1 1 2") << "recorded before the page heard of it";
    EXPECT_EQ(request(host.port(), "POST", "/api/history",
                      R"({"kind":"eye","outcome":"postponed","at":)" + std::to_string(second) + "}")
                  .status,
              200);
    EXPECT_EQ(counts(host.port()), "1 1 2") << "the page's report is the same event";
    EXPECT_EQ(request(host.port(), "POST", "/api/quit").status, 200);
    EXPECT_EQ(host.waitExit(), 0);
  }
  HostProcess again{options};
  ASSERT_FALSE(again.url().empty()) << again.stderrText();
  EXPECT_EQ(counts(again.port()), "1 1 2");
}

}  // namespace
}  // namespace ovela::test
