// Time away through the real host: on an X display (Xvfb) with a short away
// threshold, a page's event stream hears which source the host watches,
// `away` once the user has been idle for the threshold, and `back` at the
// first input, with the absence's length.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "desktop_parts.h"
#include "event_stream.h"
#include "host_process.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;
using test::EventStream;
using test::HostProcess;

TEST(PresenceThroughTheHost, TheStreamHearsAwayAfterTheThresholdAndBackAtTheFirstInput) {
  OVELA_SKIP_IF_MISSING(missingProgram({"Xvfb", "xdotool"}));
  Scratch scratch;
  Display display{scratch};  // $DISPLAY for the host too
  HostProcess::Options options;
  options.env["OVELA_AWAY_THRESHOLD_MS"] = "1000";
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                           "WAYLAND_DISPLAY"})
    options.env[name] = "<unset>";
  HostProcess host{options};
  ASSERT_FALSE(host.url().empty()) << host.stderrText();

  // The idle source is known once the host has tried them all.
  std::string hello;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       hello.find("\"idle\":\"x11\"") == std::string::npos &&
       std::chrono::steady_clock::now() < deadline;) {
    EventStream probe{host.port()};
    auto first = probe.next();
    if (first) hello = first->data;
  }
  EXPECT_NE(hello.find("\"idle\":\"x11\""), std::string::npos) << hello << host.stderrText();

  EventStream page{host.port()};
  ASSERT_TRUE(page.next()) << "hello";
  const auto awayOrLive = [&page](const std::string& name) {
    for (auto event = page.next(15s); event; event = page.next(15s)) {
      if (event->name == name) return event;
    }
    return std::optional<test::Event>{};
  };
  auto away = awayOrLive("away");
  ASSERT_TRUE(away) << host.stderrText();
  EXPECT_TRUE(std::regex_match(away->data, std::regex{R"(\{"since":\d+,"reason":"idle"\})"}))
      << away->data;

  Program input{{"xdotool", "mousemove", "40", "40"}, scratch.dir() / "xdotool.log"};
  EXPECT_EQ(input.wait(10s), 0);
  auto back = awayOrLive("back");
  ASSERT_TRUE(back) << host.stderrText();
  std::smatch length;
  ASSERT_TRUE(std::regex_match(
      back->data, length,
      std::regex{R"(\{"since":\d+,"reason":"idle","awayMs":(\d+),"break":false\})"}))
      << back->data;
  EXPECT_GE(std::stoll(length[1].str()), 1000) << "at least the threshold";
  // Input idleness, however long, is no break: "break" is false above.
}

}  // namespace
}  // namespace ovela::test
