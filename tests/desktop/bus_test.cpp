// The bus connection's own promises, on a private session bus (dbus-daemon,
// started for each test by its DesktopBench).
#include "desktop/bus.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "desktop_bench.h"

namespace ovela {
namespace {

using test::DesktopBench;
using namespace std::chrono_literals;

// Long enough for a busy machine; the conditions are met in milliseconds.
constexpr auto kWaitLimit = std::chrono::milliseconds{5000};

// A source that ends itself on what it hears destroys its connection from
// the callback that heard it: no other callback may run after that one, not
// even another for the same message, since each reaches what was destroyed.
TEST(BusTest, ACallbackThatDestroysTheBusIsTheLastToRun) {
  boost::asio::io_context io;
  if (const auto missing = DesktopBench::missingProgram(DesktopBench::Parts::busOnly);
      !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  DesktopBench bench{DesktopBench::Parts::busOnly};
  ASSERT_EQ(bench.failure(), "");
  auto connected = Bus::connect(io, BusKind::session);
  ASSERT_TRUE(connected) << connected.error().message;
  std::unique_ptr<Bus> bus = std::move(*connected);

  int heard = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(bus->match("type='signal',interface='example.Ovela.Test',member='Ring'",
                           [&](sd_bus_message*) {
                             ++heard;
                             bus.reset();
                           }));
  }
  // The bus daemon answers in order: once it has answered this call, it has
  // taken both rules.
  sd_bus_message* raw = nullptr;
  ASSERT_GE(
      sd_bus_message_new_method_call(bus->get(), &raw, "org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"),
      0);
  BusMessage ping{raw};
  ASSERT_TRUE(bus->callNow(ping.get(), kWaitLimit));

  sd_bus* other = nullptr;
  ASSERT_GE(sd_bus_open_user(&other), 0);
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> ringer{other,
                                                                      &sd_bus_flush_close_unref};
  ASSERT_GE(sd_bus_emit_signal(ringer.get(), "/", "example.Ovela.Test", "Ring", nullptr), 0);
  ASSERT_GE(sd_bus_flush(ringer.get()), 0);

  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (heard == 0 && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(bus, nullptr);
}

}  // namespace
}  // namespace ovela
