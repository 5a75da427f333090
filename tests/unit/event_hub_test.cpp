// The event hub with recording streams in place of the browser's
// connections, each on a context of its own as the server's are: the head
// and the hello, the limit of streams, events in order without overlapping
// writes from any thread, pages that leave, presence, and the end at
// shutdown.
#include "event_hub.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "../relay/fake_reply_stream.h"

namespace ovela {
namespace {

namespace asio = boost::asio;

// A recording stream that also checks the contract of ReplyStream: calls on
// its own thread, one write at a time, each write's bytes alive until done.
class CheckedStream : public test::FakeReplyStream {
 public:
  explicit CheckedStream(asio::io_context& io) : FakeReplyStream(io.get_executor()), io_(io) {}

  void writeHead(http::status s, http::fields f, Done done) override {
    EXPECT_TRUE(io_.get_executor().running_in_this_thread());
    FakeReplyStream::writeHead(s, std::move(f), std::move(done));
  }
  void writeBody(asio::const_buffer data, Done done) override {
    EXPECT_TRUE(io_.get_executor().running_in_this_thread());
    EXPECT_FALSE(writing_) << "writes overlap";
    writing_ = true;
    std::string copy(static_cast<const char*>(data.data()), data.size());
    FakeReplyStream::writeBody(data, [this, data, copy = std::move(copy),
                                      done = std::move(done)](boost::system::error_code ec) {
      EXPECT_EQ(std::string_view(static_cast<const char*>(data.data()), data.size()), copy)
          << "the bytes of a write changed before it was done";
      writing_ = false;
      done(ec);
    });
  }
  void endBody() override {
    EXPECT_TRUE(io_.get_executor().running_in_this_thread());
    EXPECT_FALSE(writing_) << "the body ended during a write";
    FakeReplyStream::endBody();
  }

 private:
  asio::io_context& io_;
  bool writing_ = false;
};

// A page that reads nothing: its writes are done only when the test says.
class StalledStream : public test::FakeReplyStream {
 public:
  using FakeReplyStream::FakeReplyStream;
  void writeBody(asio::const_buffer data, Done done) override {
    body.append(static_cast<const char*>(data.data()), data.size());
    held.push_back(std::move(done));
  }
  std::vector<Done> held;
};

std::string event(std::string_view name, std::string_view data) {
  return "event: " + std::string{name} + "\ndata: " + std::string{data} + "\n\n";
}

std::string hello(int n) { return event("hello", "{\"stream\":\"s" + std::to_string(n) + "\"}"); }

class EventHubTest : public ::testing::Test {
 protected:
  Request get(http::verb method = http::verb::get) {
    Request request;
    request.head.method(method);
    request.head.target("/api/events");
    return request;
  }

  // A page connecting on context `which`, started there as the server does.
  std::shared_ptr<CheckedStream> open(int which = 0) {
    auto& io = *contexts_[which];
    auto stream = std::make_shared<CheckedStream>(io);
    Outcome outcome = hub_.connect(get());
    EXPECT_TRUE(std::holds_alternative<Deferred>(outcome));
    asio::post(io, [start = std::get<Deferred>(outcome).start, stream] { start(stream); });
    settle();
    return stream;
  }

  // Runs both contexts until neither has anything left to do.
  void settle() {
    for (bool busy = true; busy;) {
      busy = false;
      for (auto& io : contexts_) {
        io->restart();
        busy |= io->poll() > 0;
      }
    }
  }

  EventHub hub_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_ = [] {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int i = 0; i < 2; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    return contexts;
  }();
};

TEST_F(EventHubTest, AStreamStartsWithItsHeadAndAHelloThatNamesIt) {
  auto first = open(0);
  auto second = open(1);
  ASSERT_TRUE(first->status);
  EXPECT_EQ(*first->status, http::status::ok);
  EXPECT_EQ(first->fields[http::field::content_type], "text/event-stream");
  EXPECT_EQ(first->fields[http::field::cache_control], "no-store");
  EXPECT_FALSE(first->fields.count(http::field::content_length));
  EXPECT_EQ(first->body, hello(1));
  EXPECT_EQ(second->body, hello(2));
  EXPECT_FALSE(first->ended);
  EXPECT_EQ(hub_.connected(), 2u);

  Outcome head = hub_.connect(get(http::verb::head));
  ASSERT_TRUE(std::holds_alternative<Reply>(head));
  EXPECT_EQ(std::get<Reply>(head).fields[http::field::content_type], "text/event-stream");
  EXPECT_EQ(std::get<Reply>(head).bodyView(), "");
  EXPECT_EQ(hub_.connected(), 2u) << "a HEAD request is no stream";
}

TEST_F(EventHubTest, OneStreamMoreThanTheLimitIsAnsweredWhole) {
  std::vector<std::shared_ptr<CheckedStream>> streams;
  for (std::size_t i = 0; i < kMaxEventStreams; ++i) streams.push_back(open(i % 2));
  EXPECT_EQ(hub_.connected(), kMaxEventStreams);
  auto refused = open();
  ASSERT_TRUE(refused->finished);
  EXPECT_FALSE(refused->status) << "no stream head before the refusal";
  EXPECT_EQ(refused->finished->status, http::status::service_unavailable);
  EXPECT_EQ(refused->finished->bodyView(), "too many event streams\n");
  EXPECT_EQ(hub_.connected(), kMaxEventStreams);

  // A page that leaves makes room.
  streams[3]->leave();
  settle();
  EXPECT_EQ(hub_.connected(), kMaxEventStreams - 1);
  auto next = open();
  EXPECT_FALSE(next->finished);
  EXPECT_EQ(next->body, hello(static_cast<int>(kMaxEventStreams) + 1)) << "a refusal takes no id";
}

TEST_F(EventHubTest, EventsFromAnyThreadReachEveryStreamInOrder) {
  auto first = open(0);
  auto second = open(1);
  std::vector<std::thread> threads;
  {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> guards;
    for (auto& io : contexts_) {
      io->restart();
      guards.push_back(asio::make_work_guard(*io));
      threads.emplace_back([&io = *io] { io.run(); });
    }
    for (int i = 0; i < 200; ++i) hub_.broadcast("due", "{\"n\":" + std::to_string(i) + "}");
    hub_.closeAll();
  }
  for (auto& thread : threads) thread.join();

  std::string want;
  for (int i = 0; i < 200; ++i) want += event("due", "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(first->body, hello(1) + want);
  EXPECT_EQ(second->body, hello(2) + want);
  EXPECT_TRUE(first->bodyEnded && second->bodyEnded) << "each ended after its queue";
  EXPECT_EQ(hub_.connected(), 0u);
}

TEST_F(EventHubTest, APageThatReadsNothingIsHeldToTheQueueLimit) {
  auto stalled = std::make_shared<StalledStream>(contexts_[0]->get_executor());
  asio::post(*contexts_[0],
             [start = std::get<Deferred>(hub_.connect(get())).start, stalled] { start(stalled); });
  settle();
  ASSERT_EQ(stalled->held.size(), 1u) << "the hello is being written";
  for (std::size_t i = 0; i < kMaxQueuedEvents + 10; ++i) hub_.broadcast("due", "{}");
  settle();
  std::size_t writes = 0;
  while (!stalled->held.empty()) {
    auto done = std::move(stalled->held.front());
    stalled->held.erase(stalled->held.begin());
    done({});
    settle();
    ++writes;
  }
  EXPECT_EQ(writes, 1 + kMaxQueuedEvents);
}

TEST_F(EventHubTest, APageThatLeavesIsDroppedAndSentNothingMore) {
  auto staying = open(0);
  auto leaving = open(1);
  EXPECT_TRUE(hub_.presence("s2", true));
  EXPECT_TRUE(hub_.anyInFront());
  leaving->leave();
  settle();
  EXPECT_EQ(hub_.connected(), 1u);
  EXPECT_FALSE(hub_.anyInFront()) << "the page in front has gone";
  EXPECT_FALSE(hub_.presence("s2", true));
  // The recording stream fails the test on any call after its page left.
  hub_.broadcast("open", "{\"kind\":\"eye\"}");
  settle();
  EXPECT_EQ(staying->body, hello(1) + event("open", "{\"kind\":\"eye\"}"));
}

TEST_F(EventHubTest, PresenceIsKeptPerStream) {
  auto a = open(0);
  auto b = open(1);
  EXPECT_FALSE(hub_.anyInFront()) << "a new page is not taken to be in front";
  EXPECT_TRUE(hub_.presence("s1", true));
  EXPECT_TRUE(hub_.presence("s2", false));
  EXPECT_TRUE(hub_.anyInFront());
  EXPECT_TRUE(hub_.presence("s1", false));
  EXPECT_FALSE(hub_.anyInFront());
  EXPECT_FALSE(hub_.presence("s3", true));
  EXPECT_FALSE(hub_.presence("S1", true));
  EXPECT_FALSE(hub_.anyInFront());
}

TEST_F(EventHubTest, AfterCloseAllEveryStreamHasEndedAndNoneIsTaken) {
  auto a = open(0);
  hub_.broadcast("due", "{}");
  hub_.closeAll();
  settle();
  EXPECT_EQ(a->body, hello(1) + event("due", "{}"));
  EXPECT_TRUE(a->bodyEnded);
  auto late = open(1);
  ASSERT_TRUE(late->finished);
  EXPECT_EQ(late->finished->status, http::status::service_unavailable);
  EXPECT_EQ(hub_.connected(), 0u);
  hub_.broadcast("due", "{}");
  settle();
}

}  // namespace
}  // namespace ovela
