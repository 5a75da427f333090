// The real host on a private session bus whose notification service takes
// the name and never answers: nothing it does (or does not do) holds the
// serving of requests or the alarms.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "desktop_bench.h"
#include "event_stream.h"
#include "host_process.h"
#include "http_client.h"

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

}  // namespace
}  // namespace ovela::test
