// Which time away holds an eye break, through the real host on a desktop of
// the test's own (Xvfb, a session bus, dunst): input idleness alone holds
// nothing, so the break's notice comes at its time as if the user were
// there; a blank screen holds it, and a blank screen for the threshold
// counts as the break, which `back` says.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <regex>
#include <string>

#include "desktop_bench.h"
#include "event_stream.h"
#include "host_process.h"
#include "http_client.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;

std::optional<Event> nextMatching(EventStream& page, const std::string& name,
                                  const std::string& part, std::chrono::milliseconds limit) {
  return page.nextWhere(
      [&](const Event& event) { return event.name == name && event.data.contains(part); }, limit);
}

std::string eyeDocument(std::int64_t at) {
  return R"({"moments":[{"kind":"eye","at":)" + std::to_string(at) +
         R"x(,"title":"Eye break","body":"Look 6 m away for 20 seconds.","period":1200000,)x"
         R"x("postpone":300000,"actions":{"done":"Done","later":"Not now (5 min)"}}]})x";
}

std::int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class BreaksWhileAway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = DesktopBench::missingProgram(DesktopBench::Parts::withNotifications);
        !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
    if (const auto missing = missingProgram({"xset", "xdotool"}); !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
    bench_.emplace(DesktopBench::Parts::withNotifications);
    ASSERT_EQ(bench_->failure(), "");
    HostProcess::Options options;
    options.env["OVELA_AWAY_THRESHOLD_MS"] = "300";
    for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"})
      options.env[name] = "<unset>";
    host_.emplace(options);
    ASSERT_FALSE(host_->url().empty()) << host_->stderrText();
    page_.emplace(host_->port());
    ASSERT_TRUE(page_->next()) << "hello";
  }

  // The eye break falls due in a moment; true once the host said so.
  bool eyeFallsDue() {
    const std::int64_t at = wallNow() + 500;
    const auto put = request(host_->port(), "PUT", "/api/reminders", eyeDocument(at));
    if (put.status != 200) return false;
    return nextMatching(*page_, "due", R"("kind":"eye")", 5s).has_value();
  }

  bool eyeNoticeShown() const {
    for (const auto& notice : bench_->shown())
      if (notice.summary == "Eye break") return true;
    return false;
  }

  std::optional<DesktopBench> bench_;
  std::optional<HostProcess> host_;
  std::optional<EventStream> page_;
};

TEST_F(BreaksWhileAway, InputIdlenessHoldsNoBreakItsNoticeComesAtItsTime) {
  ASSERT_TRUE(nextMatching(*page_, "away", R"("reason":"idle")", 10s)) << host_->stderrText();
  ASSERT_TRUE(eyeFallsDue()) << host_->stderrText();
  EXPECT_TRUE(pollUntil([&] { return eyeNoticeShown(); }, 5s)) << "the notice, while idle";
  EXPECT_EQ(bench_->runTool({"xdotool", "mousemove", "30", "30"}), 0);
  const auto back = nextMatching(*page_, "back", "", 5s);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->data.contains(R"("reason":"idle")")) << back->data;
  EXPECT_TRUE(back->data.contains(R"("break":false)")) << back->data;
}

TEST_F(BreaksWhileAway, ABlankScreenHoldsTheBreakAndForTheThresholdCountsAsIt) {
  ASSERT_EQ(bench_->runTool({"xset", "s", "activate"}), 0);
  ASSERT_TRUE(nextMatching(*page_, "away", R"("reason":"blank")", 10s)) << host_->stderrText();
  ASSERT_TRUE(eyeFallsDue()) << host_->stderrText();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(eyeNoticeShown()) << "held while the screen is blank";
  EXPECT_EQ(bench_->runTool({"xdotool", "mousemove", "30", "30", "mousemove", "40", "40"}), 0);
  const auto back = nextMatching(*page_, "back", "", 5s);
  ASSERT_TRUE(back) << host_->stderrText();
  EXPECT_TRUE(std::regex_match(
      back->data, std::regex{R"(\{"since":\d+,"reason":"blank","awayMs":\d+,"break":true\})"}))
      << back->data;
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(eyeNoticeShown()) << "the blank screen was the break";
}

// The history hears the same: the break that the blank screen took the
// place of is a natural one, and with an idle source the host tells the
// time at the screen (how much, the unit tests tell: here the user's last
// input may come before the host's start).
TEST_F(BreaksWhileAway, ABreakTheBlankScreenCountedAsIsNaturalInTheHistory) {
  ASSERT_EQ(bench_->runTool({"xset", "s", "activate"}), 0);
  ASSERT_TRUE(nextMatching(*page_, "away", R"("reason":"blank")", 10s)) << host_->stderrText();
  ASSERT_TRUE(eyeFallsDue()) << host_->stderrText();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bench_->runTool({"xdotool", "mousemove", "30", "30", "mousemove", "40", "40"}), 0);
  ASSERT_TRUE(nextMatching(*page_, "back", R"("break":true)", 5s)) << host_->stderrText();
  const auto reply = request(host_->port(), "GET", "/api/history?days=2");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::int64_t natural = 0, due = 0, completed = 0;
  const auto doc = boost::json::parse(reply.body);
  for (const auto& day : doc.at("days").as_array()) {
    const auto& eye = day.at("eye");
    natural += eye.at("natural").as_int64();
    due += eye.at("due").as_int64();
    completed += eye.at("completed").as_int64();
    ASSERT_TRUE(day.at("screenMs").is_int64()) << "the host has an idle source: " << reply.body;
    EXPECT_LE(day.at("longestMs").as_int64(), day.at("screenMs").as_int64());
  }
  EXPECT_EQ(natural, 1) << reply.body;
  EXPECT_EQ(due, 1) << reply.body;
  EXPECT_EQ(completed, 0) << reply.body;
}

}  // namespace
}  // namespace ovela::test
