// The server in this process over loopback: the ways a reply leaves it (one
// call, in parts, from memory or from the page's file) and the clients that
// make it wait, read slowly or leave in the middle of a reply.
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "app/router.h"
#include "http_client.h"
#include "platform/platform.h"
#include "temp_config.h"

namespace ovela {
namespace {

using namespace std::chrono_literals;
using test::Connection;

// A receive buffer small enough that the server has to wait for the reader
// in the middle of the page.
constexpr int kSmallReceiveBuffer = 4096;

// Larger than any socket buffer, so that sending it has to wait for the reader.
const std::string& bigPage() {
  static const std::string page = [] {
    std::string text;
    for (int i = 0; text.size() < (3u << 20); ++i)
      text += "<p>line " + std::to_string(i) + "</p>\n";
    return text;
  }();
  return page;
}

std::string get(std::string_view target, std::string_view version = "HTTP/1.1",
                std::string_view extra = "") {
  return std::string{"GET "} + std::string{target} + " " + std::string{version} +
         "\r\nHost: localhost\r\n" + std::string{extra} + "\r\n";
}

class ServerTest : public test::TempConfig {
 protected:
  void SetUp() override {
    TempConfig::SetUp();
    store_ = std::move(newLocalStore(env()).value());
    auto router = newHandler(*store_, nullptr, std::span<const char>{bigPage()});
    ASSERT_TRUE(router.has_value());
    for (int i = 0; i < 2; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      pool_.push_back(contexts_.back().get());
    }
    auto server = HttpServer::bind(
        pool_, "127.0.0.1:0",
        [router = std::move(*router)](const Request& request) { return router.route(request); });
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
    const std::string address = server_->localAddress();
    port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    server_->start();
    for (auto* context : pool_) {
      guards_.emplace_back(boost::asio::make_work_guard(*context));
      threads_.emplace_back([context] { context->run(); });
    }
  }
  void TearDown() override {
    if (server_) server_->shutdown(1s);
    for (auto* context : pool_) context->stop();
    for (auto& thread : threads_) thread.join();
    server_.reset();
    // First to last, as the host's entry does: the listener's context holds
    // the socket of the next connection, made on the context it is dealt to.
    guards_.clear();
    for (auto& context : contexts_) context.reset();
    TempConfig::TearDown();
  }

  std::unique_ptr<localStore> store_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::io_context*> pool_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
};

// Every way the page leaves the server, to a reader whose small buffer makes
// the server wait for it in the middle of the page.
TEST_F(ServerTest, ThePageArrivesWholeToASlowReaderOnEveryPath) {
  const std::string length = "Content-Length: " + std::to_string(bigPage().size()) + "\r\n";
  struct Case {
    std::string name, request;
    bool body;
    std::string_view connection;  // the Connection field the reply carries, if any
    bool staysOpen;
  };
  const Case cases[] = {
      {"HTTP/1.1, kept alive (head and page in one call)", get("/"), true, "", true},
      {"HTTP/1.1, closing (the head, then the page)", get("/", "HTTP/1.1", "Connection: close\r\n"),
       true, "Connection: close\r\n", false},
      {"HTTP/1.0", get("/", "HTTP/1.0"), true, "", false},
      {"HTTP/1.0, kept alive", get("/", "HTTP/1.0", "Connection: keep-alive\r\n"), true,
       "Connection: keep-alive\r\n", true},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection client{port_, kSmallReceiveBuffer};
    EXPECT_TRUE(client.send(c.request));
    // The server fills the buffers and waits before anything is read.
    std::this_thread::sleep_for(50ms);
    const auto reply = client.receive(20s, !c.body);
    if (!reply) {
      ADD_FAILURE() << "no whole reply";
      continue;
    }
    EXPECT_NE(reply->head.find(" 200 OK\r\n"), std::string::npos) << reply->head;
    EXPECT_NE(reply->head.find(length), std::string::npos) << reply->head;
    EXPECT_EQ(reply->head.find("Connection:") != std::string::npos, !c.connection.empty());
    if (!c.connection.empty()) {
      EXPECT_NE(reply->head.find(c.connection), std::string::npos);
    }
    EXPECT_TRUE(reply->body == (c.body ? bigPage() : "")) << reply->body.size() << " bytes";
    if (c.staysOpen) {
      const auto next = client.exchange(get("/api/info"), 20s);
      EXPECT_TRUE(next) << "no reply to the next request";
      if (next) {
        EXPECT_EQ(next->body, infoRecord()) << "the next request";
      }
    } else {
      EXPECT_TRUE(client.closedWithin(20s));
      EXPECT_EQ(client.receiveAll(0ms), "") << "nothing follows the reply";
    }
  }
}

// Requests sent in one go are answered in order, each after the last, however
// many there are, while the client reads the replies as they come.
TEST_F(ServerTest, ThousandsOfPipelinedRequestsAreAnsweredInOrder) {
  constexpr int kRequests = 5000;
  Connection client{port_};
  ASSERT_TRUE(client.connected());
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += get(i % 2 ? "/api/info" : "/api/local-state");
  }
  std::thread sender{[&] { EXPECT_TRUE(client.send(requests)); }};
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    const auto reply = client.receive(20s);
    if (!reply || !reply->head.starts_with("HTTP/1.1 200 OK\r\n")) break;
    if (reply->body != (answered % 2 ? infoRecord() : "{}")) break;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

// A head that comes in pieces is answered once it is whole, and the
// connection then waits for its next request as long as it likes.
TEST_F(ServerTest, AHeadInPiecesIsAnswered) {
  Connection client{port_};
  ASSERT_TRUE(client.connected());
  for (std::string_view piece : {"GET /api/in", "fo HTTP/1.1\r\nHost: local", "host\r\n", "\r\n"}) {
    ASSERT_TRUE(client.send(piece));
    std::this_thread::sleep_for(20ms);
  }
  const auto info = client.receive(20s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body, infoRecord());
  const auto state = client.exchange(get("/api/local-state"), 20s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, "{}");
}

// Clients that leave while the page is on its way, with a reset or an
// orderly close, cost the server their connection and nothing more.
TEST_F(ServerTest, ClientsThatLeaveDuringThePageLeaveTheServerServing) {
  for (int round = 0; round < 20; ++round) {
    Connection client{port_, kSmallReceiveBuffer};
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(client.receiveBytes(1000, 20s).size(), 1000u);
    if (round % 2) client.reset();
  }
  Connection after{port_};
  const auto info = after.exchange(get("/api/info"), 20s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body, infoRecord());
}

}  // namespace
}  // namespace ovela
