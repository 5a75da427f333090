// A look at the desktop notifier end to end, outside the tests.
//
//   ovela-notify-try [KIND]            shows a reminder notice of KIND (eye,
//                                      mindful, tears, nap, countdown) on this
//                                      desktop and prints the button pressed;
//                                      ends at the press, Ctrl-C or after 60 s
//   ovela-notify-try --private [KIND]  the same on a private bench (its own
//                                      bus, Xvfb and dunst), pressing the
//                                      first button itself; prints what dunst
//                                      showed and how long it took
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop_notifier.h"
#include "desktop_bench.h"

namespace {

using namespace std::chrono_literals;

// Anything but the first four names gets the countdown notice, so an unknown kind passed here
// would not be noticed; main() lets only the five known names through. The kind is repeated as the
// notice's first member, which onThisDesktop() later hands to withdraw().
ovela::Notice noticeOf(std::string_view kind) {
  // The eye body carries a tag and a bare ampersand, so the body printed by the bench run shows
  // how such characters come through to dunst.
  if (kind == "eye")
    return {"eye",
            "Eye break",
            "Look at something 6 m away for 20 seconds. <b>&</b>",
            {{"done", "Done"}, {"later", "Not now (5 min)"}}};
  if (kind == "mindful")
    return {"mindful",
            "Mindful pause",
            "Three slow breaths.",
            {{"done", "Done"}, {"later", "Not now (5 min)"}}};
  if (kind == "tears") return {"tears", "Tear drops", "Time for your drops.", {{"done", "Done"}}};
  if (kind == "nap") return {"nap", "Nap over", "Time to get up.", {}};
  return {"countdown", "Countdown over", "Your countdown has ended.", {}};
}

// Nanoseconds since the epoch on the system clock, because the value is subtracted from the
// bench's seenAtNs; a steady clock counts from another origin. A clock step between the two
// readings would distort the printed delay.
long long realtimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int onThisDesktop(const ovela::Notice& notice) {
  // Declared first and so destroyed last: the notifier, the signal set and the timer are all built
  // on it.
  boost::asio::io_context io;
  // Says on standard error why, while notifications are off; the notice
  // waits for the service meanwhile.
  auto notifier = std::make_unique<ovela::DesktopNotifier>(io);
  // With the signals taken over here, Ctrl-C no longer kills the process outright, and control
  // gets past run() to the withdrawal below.
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  boost::asio::steady_timer limit{io, 60s};
  // The connection always waits for the bus, so the loop ends only here.
  const auto end = [&] { io.stop(); };
  notifier->show(notice, [&](std::string_view key) {
    std::cout << "pressed: " << key << "\n";
    end();
  });
  std::cout << "shown: " << notice.kind << " (press a button, or Ctrl-C)\n";
  signals.async_wait([&](auto error, int) {
    if (!error) std::cout << "interrupted: the notice is withdrawn\n";
    end();
  });
  limit.async_wait([&](auto error) {
    if (!error) std::cout << "no press in 60 s: the notice is withdrawn\n";
    end();
  });
  // Blocks until a press, a signal or the time limit calls end(); whichever comes first wins, and
  // the handlers of the others are not run any more.
  io.run();
  notifier->withdraw(notice.kind);
  return 0;
}

// Goes through the steps in order and returns 1 at the first that fails, with a line on standard
// error; later steps rely on the earlier ones having succeeded.
int onPrivateBench(const ovela::Notice& notice) {
  using ovela::test::DesktopBench;
  if (auto missing = DesktopBench::missingProgram(DesktopBench::Parts::withNotifications);
      !missing.empty()) {
    std::cerr << missing << " is not installed\n";
    return 1;
  }
  DesktopBench bench;
  if (!bench.failure().empty()) {
    std::cerr << "the bench did not start: " << bench.failure() << "\n";
    return 1;
  }
  boost::asio::io_context io;
  // Without the guard a moment with nothing pending would leave the io_context stopped, and every
  // later run_for() would return at once, turning the waits below into busy loops.
  auto guard = boost::asio::make_work_guard(io);
  auto notifier = std::make_unique<ovela::DesktopNotifier>(io);
  // Runs the notifier's work in 5 ms slices between looks at the condition, for about 5 s at most.
  // The condition is asked once more at the end, so one that came true in the last slice still
  // counts; it must bear being called repeatedly.
  const auto runUntil = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
    return condition();
  };
  // Waiting here keeps the time spent connecting out of the delay measured from shownAt.
  if (!runUntil([&] { return notifier->ready(); })) {
    std::cerr << "the notification service did not answer\n";
    return 1;
  }

  // Owns its text: the callback gets only a view of the key, which need not outlive the call.
  std::optional<std::string> pressed;
  const long long shownAt = realtimeNs();
  notifier->show(notice, [&](std::string_view key) { pressed = key; });
  if (!runUntil([&] { return !bench.shown().empty(); })) {
    std::cerr << "dunst showed nothing\n";
    return 1;
  }
  const auto shown = bench.shown().front();
  // Whole microseconds, the rest cut off: 2345678 ns prints as 2345.
  std::cout << "dunst showed, " << (shown.seenAtNs - shownAt) / 1000 << " us after show():\n"
            << "  app     " << shown.appName << "\n"
            << "  summary " << shown.summary << "\n"
            << "  body    " << shown.body << "\n"
            << "  expires " << (shown.timeout == "0" ? "never" : "after " + shown.timeout + " ms")
            << "\n";
  // A notice without buttons (nap, countdown) is answered by a click on the notice itself,
  // expected back as "default"; the others get their first button, "done".
  const std::string key = notice.actions.empty() ? "default" : notice.actions.front().key;
  if (!(key == "default" ? bench.click() : bench.press(key))) {
    std::cerr << "dunstctl failed\n";
    return 1;
  }
  if (!runUntil([&] { return pressed.has_value(); })) {
    std::cerr << "the press did not arrive\n";
    return 1;
  }
  if (key != "default")
    for (const auto& line : bench.lastMenu()) std::cout << "  button  " << line << "\n";
  // The wait for an empty screen happens inside this output and may take up to 5 s. Its result is
  // only reported: a notice still on screen does not change the exit status.
  std::cout << "pressed " << *pressed << "; on screen afterwards: "
            << (runUntil([&] { return bench.displayedCount() == 0; }) ? "nothing" : "the notice")
            << "\n";
  return 0;
}

}  // namespace

// Arguments may come in any order, and the last kind given wins. An unknown one ends with status 2
// before anything is shown, apart from the 1 of a failed bench run.
int main(int argc, char** argv) {
  std::string_view kind = "eye";
  bool onBench = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--private") {
      onBench = true;
    } else if (arg == "eye" || arg == "mindful" || arg == "tears" || arg == "nap" ||
               arg == "countdown") {
      kind = arg;
    } else {
      std::cerr << "usage: ovela-notify-try [--private] [eye|mindful|tears|nap|countdown]\n";
      return 2;
    }
  }
  const ovela::Notice notice = noticeOf(kind);
  return onBench ? onPrivateBench(notice) : onThisDesktop(notice);
}
