// The bus connection's own promises, on a private session bus (dbus-daemon,
// started for each test by its DesktopBench).
#include "desktop/bus.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::busOnly));
  DesktopBench bench{DesktopBench::Parts::busOnly};
  ASSERT_EQ(bench.failure(), "");
  auto connected = Bus::connect(io, BusKind::session);
  ASSERT_TRUE(connected) << connected.error().message;
  std::unique_ptr<Bus> bus = std::move(*connected);

  int heard = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(bus->matchSignal(BusSignal{nullptr, nullptr, "example.Ovela.Test", "Ring"},
                                 [&](sd_bus_message*) {
                                   ++heard;
                                   bus.reset();
                                 }));
  }
  // The bus daemon answers in order: once it has answered this call, it has
  // taken both rules.
  bool answered = false;
  ASSERT_TRUE(bus->callMethod(
      BusMethod{kBusDriver, "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"},
      [&](sd_bus_message*) { answered = true; }));
  ASSERT_TRUE(test::runLoopUntil(io, [&] { return answered; }));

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

// Another program's connection to the bench's bus, driven by the test.
class Peer {
 public:
  Peer() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) >= 0) bus_.reset(raw);
  }
  sd_bus* get() const { return bus_.get(); }
  std::string name() const {
    const char* unique = nullptr;
    return bus_ && sd_bus_get_unique_name(bus_.get(), &unique) >= 0 ? unique : "";
  }
  // Sends signal `member` with one string argument, to `destination` alone
  // or to everyone (null), then waits until the bus has passed it on: the
  // bus handles a connection's messages in order, so once it answers a
  // Ping it has queued the signal for its receivers.
  bool send(const char* destination, const char* path, const char* interface, const char* member,
            const char* types, const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus_.get(), &raw, path, interface, member) < 0) return false;
    BusMessage signal{raw};
    if (destination && sd_bus_message_set_destination(raw, destination) < 0) return false;
    if (*types && append(raw) < 0) return false;
    if (sd_bus_send(bus_.get(), raw, nullptr) < 0) return false;
    return ping();
  }
  bool ring(const char* destination, const char* text) {
    return send(destination, "/example", "example.Ovela.Test", "Ring", "s",
                [text](sd_bus_message* m) { return sd_bus_message_append(m, "s", text); });
  }
  bool ping() {
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_.get(), kBusDriver, "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Peer", "Ping", &error, &reply, "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r >= 0;
  }

 private:
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus_{nullptr,
                                                                    &sd_bus_flush_close_unref};
};

class BusSenderTest : public ::testing::Test {
 protected:
  static constexpr char kService[] = "example.Ovela.Service";

  void SetUp() override {
    OVELA_SKIP_IF_MISSING(DesktopBench::missingProgram(DesktopBench::Parts::busOnly));
    bench_.emplace(DesktopBench::Parts::busOnly);
    ASSERT_EQ(bench_->failure(), "");
    service_.emplace();
    impostor_.emplace();
    ASSERT_GE(sd_bus_request_name(service_->get(), kService, 0), 0);
    auto connected = Bus::connect(io_, BusKind::session);
    ASSERT_TRUE(connected) << connected.error().message;
    bus_ = std::move(*connected);
  }

  bool runUntil(const std::function<bool()>& condition) {
    return test::runLoopUntil(io_, condition);
  }

  // Runs the loop until the bus has answered a call made now: everything
  // sent to this connection before it has been dispatched by then.
  bool settle() {
    bool answered = false;
    if (!bus_->callMethod(
            BusMethod{kBusDriver, "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"},
            [&](sd_bus_message*) { answered = true; }))
      return false;
    return runUntil([&] { return answered; });
  }

  Bus::OnSignal recordInto(std::vector<std::string>& heard) {
    return [&heard](sd_bus_message* signal) {
      const char* text = nullptr;
      heard.emplace_back(sd_bus_message_read(signal, "s", &text) >= 0 ? text : "?");
    };
  }

  // NameOwnerChanged(name, before, after) as the bus would say it.
  bool claim(const char* destination, std::string name, std::string before, std::string after) {
    return impostor_->send(destination, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameOwnerChanged", "sss", [&](sd_bus_message* m) {
                             return sd_bus_message_append(m, "sss", name.c_str(), before.c_str(),
                                                          after.c_str());
                           });
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  std::optional<DesktopBench> bench_;
  std::optional<Peer> service_;
  std::optional<Peer> impostor_;
  std::unique_ptr<Bus> bus_;
};

// Anyone may send a signal to one connection, or to everyone, with any
// path, interface and member: a match that names a service takes the
// service's signals alone, even when another program first says, in the
// bus's own words, that it owns the service now.
TEST_F(BusSenderTest, AServicesSignalsComeOnlyFromItsOwner) {
  std::vector<std::string> heard;
  std::vector<std::string> owners;
  ASSERT_TRUE(bus_->matchSignal(BusSignal{kService, "/example", "example.Ovela.Test", "Ring"},
                                recordInto(heard)));
  ASSERT_TRUE(
      bus_->watchOwner(kService, [&](const std::string& owner) { owners.push_back(owner); }));
  ASSERT_TRUE(runUntil([&] { return !owners.empty(); }));
  EXPECT_EQ(owners, std::vector<std::string>{service_->name()});

  const std::string host = bus_->uniqueName();
  ASSERT_TRUE(impostor_->ring(host.c_str(), "to the host"));
  ASSERT_TRUE(impostor_->ring(nullptr, "to everyone"));
  ASSERT_TRUE(claim(host.c_str(), kService, service_->name(), impostor_->name()));
  ASSERT_TRUE(impostor_->ring(host.c_str(), "after its claim"));
  ASSERT_TRUE(service_->ring(host.c_str(), "from the service"));
  ASSERT_TRUE(service_->ring(nullptr, "from the service to everyone"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(heard, (std::vector<std::string>{"from the service", "from the service to everyone"}));
  EXPECT_EQ(owners, std::vector<std::string>{service_->name()});

  // A true change of owner, as the bus says it, is followed.
  heard.clear();
  ASSERT_GE(sd_bus_release_name(service_->get(), kService), 0);
  ASSERT_GE(sd_bus_request_name(impostor_->get(), kService, 0), 0);
  ASSERT_TRUE(runUntil([&] { return owners.size() == 3; }));
  EXPECT_EQ(owners, (std::vector<std::string>{service_->name(), "", impostor_->name()}));
  ASSERT_TRUE(service_->ring(host.c_str(), "from the old owner"));
  ASSERT_TRUE(impostor_->ring(host.c_str(), "from the new owner"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(heard, std::vector<std::string>{"from the new owner"});
}

// The bus's own signals come from the bus alone: its name is never a
// connection's.
TEST_F(BusSenderTest, TheBussSignalsComeOnlyFromTheBus) {
  std::vector<std::string> heard;
  ASSERT_TRUE(bus_->matchSignal(
      BusSignal{kBusDriver, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged"},
      recordInto(heard)));
  ASSERT_TRUE(settle());
  ASSERT_TRUE(claim(bus_->uniqueName().c_str(), "example.Ovela.Fake", "", impostor_->name()));
  ASSERT_TRUE(claim(nullptr, "example.Ovela.Fake", "", impostor_->name()));
  ASSERT_GE(sd_bus_request_name(impostor_->get(), "example.Ovela.Real", 0), 0);
  ASSERT_TRUE(runUntil([&] { return std::ranges::count(heard, "example.Ovela.Real") == 1; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(std::ranges::count(heard, "example.Ovela.Fake"), 0) << ::testing::PrintToString(heard);
}

}  // namespace
}  // namespace ovela
