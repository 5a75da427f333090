// The event hub with recording streams in place of the browser's
// connections, each on a context of its own as the server's are: the head
// and the hello, the limit of streams, events in order without overlapping
// writes from any thread, pages that leave, presence, the live page (the
// newest, a page's request, the newest remaining) and what goes to it
// alone, what the hello tells of the user, the end at shutdown, and the data
// of each event the reminders and the presence send (page_events.h).
#include "pages/event_hub.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "fake_reply_stream.h"
#include "pages/page_events.h"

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

std::string id(int n) { return "s" + std::to_string(n); }

// The hello of a new stream, which is the live one, while the host knows of
// no absence and has no idle source.
std::string hello(int n) {
  return event("hello", "{\"stream\":\"" + id(n) +
                            "\",\"live\":true,\"away\":false,\"idle\":\"\",\"rest\":false,\"dnd\":{"
                            "\"on\":false,\"reason\":\"\",\"watched\":false}}");
}
std::string live(int n) { return event("live", "{\"stream\":\"" + id(n) + "\"}"); }
// What a new stream gets first: its hello, and that it is live.
std::string greeting(int n) { return hello(n) + live(n); }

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

  // Runs each context on a thread of its own while `body` runs; then lets
  // them finish what is left and joins them.
  void runOnThreads(const std::function<void()>& body) {
    std::vector<std::thread> threads;
    {
      using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
      std::vector<Guard> guards;
      for (auto& io : contexts_) {
        io->restart();
        guards.push_back(asio::make_work_guard(*io));
        threads.emplace_back([&io = *io] { io.run(); });
      }
      body();
    }
    for (auto& thread : threads) thread.join();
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
  EXPECT_EQ(first->body, greeting(1) + live(2)) << "the older page hears of the newer";
  EXPECT_EQ(second->body, greeting(2));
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
  EXPECT_EQ(next->body, greeting(static_cast<int>(kMaxEventStreams) + 1))
      << "a refusal takes no id";
}

TEST_F(EventHubTest, EventsFromAnyThreadReachEveryStreamInOrder) {
  auto first = open(0);
  auto second = open(1);
  runOnThreads([this] {
    for (int i = 0; i < 200; ++i) hub_.broadcast("due", "{\"n\":" + std::to_string(i) + "}");
    hub_.closeAll();
  });

  std::string want;
  for (int i = 0; i < 200; ++i) want += event("due", "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(first->body, greeting(1) + live(2) + want);
  EXPECT_EQ(second->body, greeting(2) + want);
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
  EXPECT_EQ(staying->body, greeting(1) + live(2) + live(1) + event("open", "{\"kind\":\"eye\"}"))
      << "the page that stays is live again";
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
  EXPECT_EQ(a->body, greeting(1) + event("due", "{}"));
  EXPECT_TRUE(a->bodyEnded);
  auto late = open(1);
  ASSERT_TRUE(late->finished);
  EXPECT_EQ(late->finished->status, http::status::service_unavailable);
  EXPECT_EQ(hub_.connected(), 0u);
  EXPECT_FALSE(hub_.live());
  hub_.broadcast("due", "{}");
  EXPECT_FALSE(hub_.sendToLive("due", "{}"));
  settle();
}

TEST_F(EventHubTest, TheLiveStreamIsTheNewestOrTheOneAskedForOrTheNewestRemaining) {
  EXPECT_FALSE(hub_.live()) << "none before a page connects";
  auto s1 = open(0);
  auto s2 = open(1);
  auto s3 = open(0);
  EXPECT_EQ(hub_.live(), "s3");
  EXPECT_EQ(s1->body, greeting(1) + live(2) + live(3));
  for (auto* page : {&s1, &s2, &s3}) (*page)->body.clear();

  EXPECT_TRUE(hub_.makeLive("s1"));
  settle();
  EXPECT_EQ(hub_.live(), "s1");
  for (auto* page : {&s1, &s2, &s3}) EXPECT_EQ((*page)->body, live(1)) << "every page hears";
  for (auto* page : {&s1, &s2, &s3}) (*page)->body.clear();
  EXPECT_TRUE(hub_.makeLive("s1"));
  EXPECT_FALSE(hub_.makeLive("s9"));
  EXPECT_FALSE(hub_.makeLive(""));
  settle();
  EXPECT_EQ(hub_.live(), "s1");
  for (auto* page : {&s1, &s2, &s3}) EXPECT_EQ((*page)->body, "") << "no change, nothing sent";

  // The live page leaves: the newest remaining takes over.
  s1->leave();
  settle();
  EXPECT_EQ(hub_.live(), "s3");
  EXPECT_EQ(s2->body, live(3));
  EXPECT_EQ(s3->body, live(3));
  s2->body.clear();
  s3->body.clear();
  // A page that is not live leaves: nothing changes.
  s2->leave();
  settle();
  EXPECT_EQ(hub_.live(), "s3");
  EXPECT_EQ(s3->body, "");
  s3->leave();
  settle();
  EXPECT_FALSE(hub_.live());
  EXPECT_FALSE(hub_.makeLive("s3"));
}

TEST_F(EventHubTest, SendToLiveReachesTheLivePageAlone) {
  auto s1 = open(0);
  auto s2 = open(1);
  s1->body.clear();
  s2->body.clear();
  EXPECT_TRUE(hub_.sendToLive("due", "{\"kind\":\"eye\"}"));
  settle();
  EXPECT_EQ(s1->body, "");
  EXPECT_EQ(s2->body, event("due", "{\"kind\":\"eye\"}"));
  ASSERT_TRUE(hub_.makeLive("s1"));
  EXPECT_TRUE(hub_.sendToLive("open", "{\"kind\":\"nap\"}"));
  settle();
  EXPECT_EQ(s1->body, live(1) + event("open", "{\"kind\":\"nap\"}"));
  EXPECT_EQ(s2->body, event("due", "{\"kind\":\"eye\"}") + live(1));
}

TEST_F(EventHubTest, OnlyTheLivePageCountsAsInFront) {
  struct Case {
    const char* name;
    bool s1Front, s2Front;
    const char* live;
    bool liveInFront;
  };
  const Case cases[] = {
      {"none in front", false, false, "s2", false},
      {"the page that stepped back in front", true, false, "s2", false},
      {"the live page in front", false, true, "s2", true},
      {"the older page, made live, in front", true, false, "s1", true},
  };
  for (const auto& c : cases) {
    EventHub hub;
    auto connect = [&](int which) {
      auto stream = std::make_shared<CheckedStream>(*contexts_[which]);
      asio::post(*contexts_[which],
                 [start = std::get<Deferred>(hub.connect(get())).start, stream] { start(stream); });
      settle();
      return stream;
    };
    auto s1 = connect(0);
    auto s2 = connect(1);
    ASSERT_TRUE(hub.presence("s1", c.s1Front));
    ASSERT_TRUE(hub.presence("s2", c.s2Front));
    ASSERT_TRUE(hub.makeLive(c.live));
    EXPECT_EQ(hub.liveInFront(), c.liveInFront) << c.name;
    EXPECT_EQ(hub.anyInFront(), c.s1Front || c.s2Front) << c.name;
  }
  EXPECT_FALSE(hub_.liveInFront()) << "no page connected";
}

TEST_F(EventHubTest, TheHelloTellsWhetherTheUserIsAwayTheIdleSourceAndDoNotDisturb) {
  const WallTime since = WallTime{std::chrono::milliseconds{1766650000000}};
  const std::string unwatched = R"(,"dnd":{"on":false,"reason":"","watched":false})";
  struct Case {
    const char* name;
    std::optional<AwayNotice> away;
    std::string source;
    bool rest;
    DndNotice dnd;
    std::string want;  // after the stream's id
  };
  const Case cases[] = {
      {"no source",
       std::nullopt,
       "",
       false,
       {},
       R"(,"live":true,"away":false,"idle":"","rest":false)" + unwatched},
      {"present",
       std::nullopt,
       "x11",
       false,
       {},
       R"(,"live":true,"away":false,"idle":"x11","rest":false)" + unwatched},
      {"idle",
       AwayNotice{since, "idle"},
       "gnome",
       true,
       {},
       R"(,"live":true,"away":true,"since":1766650000000,"reason":"idle","idle":"gnome","rest":true)" +
           unwatched},
      {"locked, no input source",
       AwayNotice{since, "lock"},
       "",
       true,
       {},
       R"(,"live":true,"away":true,"since":1766650000000,"reason":"lock","idle":"","rest":true)" +
           unwatched},
      {"back again, do not disturb watched",
       std::nullopt,
       "wayland",
       false,
       {false, "", true},
       R"(,"live":true,"away":false,"idle":"wayland","rest":false,"dnd":{"on":false,"reason":"","watched":true})"},
      {"in a call",
       std::nullopt,
       "x11",
       true,
       {true, "call", true},
       R"(,"live":true,"away":false,"idle":"x11","rest":true,"dnd":{"on":true,"reason":"call","watched":true})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    hub_.setIdleSource(c.source);
    hub_.setRestDetected(c.rest);
    hub_.setAway(c.away);
    hub_.setDnd(c.dnd);
    auto page = open(n % 2);
    ++n;
    EXPECT_EQ(page->body, event("hello", "{\"stream\":\"" + id(n) + "\"" + c.want + "}") + live(n))
        << c.name;
  }
}

// Each event the reminders and the presence send, with its data, and who
// hears it: the reminders' events the live page alone, the absence's every
// page, and the hellos from then on.
TEST_F(EventHubTest, PageEventsWriteEachEventsDataForTheirPages) {
  const WallTime at{std::chrono::milliseconds{1767225600000}};
  PageEvents pages{hub_};
  EXPECT_FALSE(pages.anyConnected());
  pages.due(MomentKind::eye, at);  // to no page: dropped
  auto s1 = open(0);
  auto s2 = open(1);
  EXPECT_TRUE(pages.anyConnected());
  s1->body.clear();
  s2->body.clear();

  pages.due(MomentKind::eye, at);
  pages.action(MomentKind::mindful, "later");
  pages.open(MomentKind::countdown);
  settle();
  EXPECT_EQ(s1->body, "");
  EXPECT_EQ(s2->body, event("due", R"({"kind":"eye","at":1767225600000})") +
                          event("action", R"({"kind":"mindful","action":"later"})") +
                          event("open", R"({"kind":"countdown"})"));

  s2->body.clear();
  pages.away(AwayNotice{at, "idle"});
  settle();
  const std::string away = event("away", R"({"since":1767225600000,"reason":"idle"})");
  EXPECT_EQ(s1->body, away);
  EXPECT_EQ(s2->body, away);
  auto s3 = open(0);
  EXPECT_NE(s3->body.find(R"("away":true,"since":1767225600000,"reason":"idle")"),
            std::string::npos)
      << s3->body;

  s1->body.clear();
  pages.back(AwayNotice{at, "lock"}, std::chrono::minutes{5}, true);
  settle();
  EXPECT_EQ(
      s1->body,
      event("back", R"({"since":1767225600000,"reason":"lock","awayMs":300000,"break":true})"));
  s1->body.clear();
  s2->body.clear();
  pages.dnd(DndNotice{true, "fullscreen", true});
  settle();
  const std::string dnd = event("dnd", R"({"on":true,"reason":"fullscreen","watched":true})");
  EXPECT_EQ(s1->body, dnd);
  EXPECT_EQ(s2->body, dnd);
  pages.setIdleSource("gnome");
  pages.setRestDetected(true);
  auto s4 = open(1);
  EXPECT_EQ(s4->body, event("hello", R"({"stream":"s4","live":true,"away":false,"idle":"gnome",)"
                                     R"("rest":true,"dnd":{"on":true,"reason":"fullscreen",)"
                                     R"("watched":true}})") +
                          live(4));
}

// Pages connect on two threads while a third asks for other live pages,
// then two threads ask at once: whatever the interleaving, each page's last
// `live` names the hub's live stream, as events taken in the hub's order
// must.
TEST_F(EventHubTest, EveryPageEndsUpNamingTheSameLivePage) {
  std::vector<std::shared_ptr<CheckedStream>> pages;
  std::optional<std::string> last;
  runOnThreads([&] {
    for (std::size_t i = 0; i < kMaxEventStreams; ++i) {
      auto& io = *contexts_[i % 2];
      auto stream = std::make_shared<CheckedStream>(io);
      pages.push_back(stream);
      asio::post(
          io, [start = std::get<Deferred>(hub_.connect(get())).start, stream] { start(stream); });
      hub_.makeLive(id(static_cast<int>(i)));
    }
    while (hub_.connected() < kMaxEventStreams) std::this_thread::yield();
    auto ask = [this](int first) {
      // Short of the events a stream may have waiting (kMaxQueuedEvents).
      for (int round = 0; round < 6; ++round) {
        for (int k = first; k < first + 8; ++k) hub_.makeLive(id(k));
      }
    };
    std::thread other{ask, 9};
    ask(1);
    other.join();
    last = hub_.live();
    hub_.closeAll();
  });
  ASSERT_TRUE(last);
  for (const auto& page : pages) {
    const auto at = page->body.rfind("event: live\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(page->body.substr(at), event("live", "{\"stream\":\"" + *last + "\"}"));
    EXPECT_TRUE(page->bodyEnded);
  }
}

}  // namespace
}  // namespace ovela
