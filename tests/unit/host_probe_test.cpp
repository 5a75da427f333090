// The question a launch asks a recorded port: is an Ovela host there?
#include "instance/host_probe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "free_port.h"
#include "other_user.h"
#include "platform/platform.h"

namespace ovela {
namespace {

using namespace std::chrono_literals;

TEST(InfoRecordShape, TakesAnyInfoRecordAndNothingElse) {
  struct Case {
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {infoRecord(), true},
      {R"( { "version" : "9.0", "os":"plan9", "desktop" : true, "arch":"x", "more":{"a":[1,"}"]} } )",
       true},
      {R"({"note":"\"desktop\":true","arch":"a","desktop":true,"os":"o","version":"v"})", true},
      {R"({"arch":"a","desktop":false,"os":"o","version":"v"})", false},
      {R"({"arch":"a","desktop":"true","os":"o","version":"v"})", false},
      {R"({"arch":1,"desktop":true,"os":"o","version":"v"})", false},
      {R"({"arch":"a","desktop":true,"os":"o"})", false},
      {R"({"arch":"a","desktop":true,"desktop":false,"os":"o","version":"v"})", false},
      {R"({"nested":{"arch":"a","desktop":true,"os":"o","version":"v"}})", false},
      {R"([{"arch":"a","desktop":true,"os":"o","version":"v"}])", false},
      {R"({"arch":"a","desktop":true,"os":"o","version":"v")", false},
      {"{}", false},
      {"", false},
      {"<html>Ovela</html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInfoRecord(c.body), c.valid) << c.body;
}

// A listener on 127.0.0.1 that answers one connection with fixed bytes (or
// with nothing, holding it open until the test ends) and keeps the request.
class CannedServer {
 public:
  explicit CannedServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
    fd_ = test::bindLoopback(0, false, true);
    port_ = test::localPort(fd_);
    thread_ = std::thread{[this] { serve(); }};
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The request head as read, once it has been (or the client gave up).
  std::string request() {
    std::unique_lock lock{mutex_};
    read_.wait_for(lock, std::chrono::seconds{10}, [this] { return requestRead_; });
    return request_;
  }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    char chunk[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock{mutex_};
      request_ = std::move(head);
      requestRead_ = true;
    }
    read_.notify_all();
    if (reply_) {
      ::send(client, reply_->data(), reply_->size(), MSG_NOSIGNAL);
      // As a host closes: its half first (a body framed by the close ends
      // there), then the connection once the client has closed it.
      ::shutdown(client, SHUT_WR);
      while (::recv(client, chunk, sizeof chunk, 0) > 0) {
      }
    } else {
      pollfd wait{fd_, POLLIN, 0};
      ::poll(&wait, 1, 10000);  // ends when the listener is shut down
    }
    ::close(client);
  }

  std::optional<std::string> reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable read_;
  bool requestRead_ = false;
  std::string request_;
};

std::string reply(std::string_view status, const std::string& body) {
  return "HTTP/1.1 " + std::string{status} + "\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HostProbe, OnlyAnInfoRecordWith200IsOvela) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;
    bool ovela;
  };
  // The 404 row and the overlong row carry a record that isInfoRecord would accept, trailing
  // spaces included, so the status and the size must be what refuses them.
  const Case cases[] = {
      {"an info record", reply("200 OK", infoRecord()), true},
      {"an info record till the connection closes",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + infoRecord(), true},
      {"an info record with 404", reply("404 Not Found", infoRecord()), false},
      {"another JSON document", reply("200 OK", "{\"ok\":true}"), false},
      {"an info record too long", reply("200 OK", infoRecord() + std::string(8000, ' ')), false},
      {"no HTTP", std::string{"SSH-2.0-OpenSSH\r\n"}, false},
      {"nothing within the limit", std::nullopt, false},
  };
  for (const auto& c : cases) {
    CannedServer server{c.reply};
    // The silent row has to come back false through this limit, as the server holds that
    // connection far longer.
    EXPECT_EQ(answersAsOvela(server.port(), 500ms), c.ovela) << c.name;
    EXPECT_TRUE(server.request().starts_with("GET /api/info HTTP/1.1\r\n")) << server.request();
    EXPECT_NE(server.request().find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos)
        << server.request();
  }
}

// Any user may listen on a free port and answer as Ovela.
TEST(HostProbe, AnInfoRecordFromAnotherUsersProgramIsNoOvela) {
  if (auto why = test::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  test::OtherUserServer other{reply("200 OK", infoRecord())};
  ASSERT_NE(other.port(), 0);
  EXPECT_FALSE(answersAsOvela(other.port(), 1000ms));
}

TEST(HostProbe, APortWithoutAListenerIsNoOvela) {
  // The temporary server is destroyed at the end of the statement, which leaves a port number that
  // was just valid but has no listener.
  std::uint16_t port = 0;
  { port = CannedServer{std::string{}}.port(); }  // bound, answered nobody, closed
  EXPECT_FALSE(answersAsOvela(port, 500ms));
}

}  // namespace
}  // namespace ovela
