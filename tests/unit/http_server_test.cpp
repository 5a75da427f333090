// The server in this process over loopback: the ways a reply leaves it (one
// call, in parts, from memory or from the page's file) and the clients that
// make it wait, read slowly or leave in the middle of a reply.
#include "http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <utility>

#include "platform.h"
#include "temp_config.h"

namespace ovela {
namespace {

using namespace std::chrono_literals;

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

// A blocking client socket whose reads give up after 20 s.
class Client {
 public:
  explicit Client(unsigned short port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `count` bytes have come (or the connection ends).
  std::string receive(std::size_t count) {
    while (buffer_.size() < count && fill()) {
    }
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, out.size());
    return out;
  }

  // Reads one reply: its head, and the body its Content-Length gives unless
  // `headOnly`.
  std::pair<std::string, std::string> reply(bool headOnly = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {std::exchange(buffer_, {}), ""};
    }
    std::string head = receive(end + 4);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    return {head, headOnly ? std::string{} : receive(length)};
  }

  // Whether the server ends the connection (rather than sending anything).
  bool closedByServer() { return receive(1).empty(); }

  // Ends the connection at once with a reset rather than an orderly close.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string get(std::string_view target, std::string_view version = "HTTP/1.1",
                std::string_view extra = "") {
  return std::string{"GET "} + std::string{target} + " " + std::string{version} +
         "\r\nHost: localhost\r\n" + std::string{extra} + "\r\n";
}

class ServerTest : public testing::TempConfig {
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
    auto server = HttpServer::bind(pool_, "127.0.0.1:0", std::move(*router));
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
    Client client{port_, 4096};
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    // The server fills the buffers and waits before anything is read.
    std::this_thread::sleep_for(50ms);
    auto [head, body] = client.reply(!c.body);
    EXPECT_NE(head.find(" 200 OK\r\n"), std::string::npos) << c.name << "\n" << head;
    EXPECT_NE(head.find(length), std::string::npos) << c.name << "\n" << head;
    EXPECT_EQ(head.find("Connection:") != std::string::npos, !c.connection.empty()) << c.name;
    if (!c.connection.empty()) {
      EXPECT_NE(head.find(c.connection), std::string::npos) << c.name;
    }
    EXPECT_TRUE(body == (c.body ? bigPage() : "")) << c.name << ": " << body.size() << " bytes";
    if (c.staysOpen) {
      ASSERT_TRUE(client.send(get("/api/info"))) << c.name;
      EXPECT_EQ(client.reply().second, infoRecord()) << c.name << ": the next request";
    } else {
      EXPECT_TRUE(client.closedByServer()) << c.name;
    }
  }
}

// Requests sent in one go are answered in order, each after the last, however
// many there are, while the client reads the replies as they come.
TEST_F(ServerTest, ThousandsOfPipelinedRequestsAreAnsweredInOrder) {
  constexpr int kRequests = 5000;
  Client client{port_};
  ASSERT_TRUE(client.connected());
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += get(i % 2 ? "/api/info" : "/api/local-state");
  }
  std::thread sender{[&] { EXPECT_TRUE(client.send(requests)); }};
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    auto [head, body] = client.reply();
    if (!head.starts_with("HTTP/1.1 200 OK\r\n")) break;
    if (body != (answered % 2 ? infoRecord() : "{}")) break;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

// A head that comes in pieces is answered once it is whole, and the
// connection then waits for its next request as long as it likes.
TEST_F(ServerTest, AHeadInPiecesIsAnswered) {
  Client client{port_};
  ASSERT_TRUE(client.connected());
  for (std::string_view piece : {"GET /api/in", "fo HTTP/1.1\r\nHost: local", "host\r\n", "\r\n"}) {
    ASSERT_TRUE(client.send(piece));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(client.reply().second, infoRecord());
  ASSERT_TRUE(client.send(get("/api/local-state")));
  EXPECT_EQ(client.reply().second, "{}");
}

// Clients that leave while the page is on its way, with a reset or an
// orderly close, cost the server their connection and nothing more.
TEST_F(ServerTest, ClientsThatLeaveDuringThePageLeaveTheServerServing) {
  for (int round = 0; round < 20; ++round) {
    Client client{port_, 4096};
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(client.receive(1000).size(), 1000u);
    if (round % 2) client.reset();
  }
  Client after{port_};
  ASSERT_TRUE(after.send(get("/api/info")));
  EXPECT_EQ(after.reply().second, infoRecord());
}

}  // namespace
}  // namespace ovela
