// The reminders through the real host: pages' event streams (the hello,
// the limit, the end at quit), the moments document's round trip, a moment
// arriving as `due` at its wall time, the live page (the newest, asked for
// with POST /api/live, the only one told what is due), and the refusals of
// other sites.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_stream.h"
#include "host_process.h"
#include "http_client.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPlaces = 16;

// The start of the hello of stream `id` while it is the live one and the
// user is not away; the idle source's name follows.
std::string helloStart(const std::string& id) {
  return "{\"stream\":\"" + id + "\",\"live\":true,\"away\":false,\"idle\":";
}

std::string liveData(const std::string& id) { return "{\"stream\":\"" + id + "\"}"; }

std::int64_t wallMs(WallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::string napDocument(std::int64_t at) {
  return "{\"moments\":[{\"kind\":\"nap\",\"at\":" + std::to_string(at) +
         ",\"title\":\"Nap over\",\"body\":\"Time to get up\"}]}";
}

TEST(RemindersThroughTheHost, EachPageGetsAStreamUpToSixteen) {
  HostProcess host;
  std::vector<std::unique_ptr<EventStream>> pages;
  for (int i = 1; i <= 16; ++i) {
    pages.push_back(std::make_unique<EventStream>(host.port()));
    EventStream& page = *pages.back();
    ASSERT_TRUE(page.isStream()) << i << ": " << page.head;
    EXPECT_NE(page.head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(page.head.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(page.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    auto hello = page.next();
    ASSERT_TRUE(hello) << i;
    EXPECT_EQ(hello->name, "hello");
    EXPECT_TRUE(hello->data.starts_with(helloStart("s" + std::to_string(i)))) << hello->data;
  }
  EventStream refused{host.port()};
  EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 503 ")) << refused.head;
  EXPECT_EQ(refused.wholeBody(), "too many event streams\n");

  // A page that leaves makes room for another.
  pages[0]->leave();
  std::unique_ptr<EventStream> next;
  for (auto deadline = SteadyClock::now() + 10s; SteadyClock::now() < deadline;) {
    next = std::make_unique<EventStream>(host.port());
    if (next->isStream()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(next && next->isStream());
  EXPECT_TRUE(next->next()->data.starts_with(helloStart("s17")));
}

// A place is freed when its page leaves, also after the page sent bytes on
// the stream's connection, with no event written to find the close.
TEST(RemindersThroughTheHost, PagesThatSentBytesAndLeftFreeTheirPlaces) {
  HostProcess host;
  const std::string sent[] = {
      "x", "\r\n", "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      std::string(70 * 1024, 'y'),  // more than a pipelined head may take
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<EventStream>> pages;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      pages.push_back(std::make_unique<EventStream>(host.port()));
      ASSERT_TRUE(pages.back()->isStream()) << i << ": " << pages.back()->head;
      ASSERT_TRUE(pages.back()->next()) << i;
      EXPECT_TRUE(pages.back()->say(sent[i % std::size(sent)]));
    }
    EXPECT_EQ(request(host.port(), "GET", "/api/info").status, 200);
    for (auto& page : pages) page->leave();
    std::unique_ptr<EventStream> next;
    for (auto deadline = SteadyClock::now() + 10s; SteadyClock::now() < deadline;) {
      next = std::make_unique<EventStream>(host.port());
      if (next->isStream()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(next && next->isStream()) << "round " << round << ": " << next->head;
    next->leave();
  }
}

TEST(RemindersThroughTheHost, StreamsEndAtQuitWithinTheShutdownLimit) {
  HostProcess host;
  EventStream first{host.port()}, second{host.port()};
  ASSERT_TRUE(first.next() && second.next());
  EXPECT_EQ(request(host.port(), "POST", "/api/quit").status, 200);
  EXPECT_TRUE(first.endsWithin(3s)) << "ended by the host, with the last chunk";
  EXPECT_TRUE(second.endsWithin(1s));
  EXPECT_EQ(host.waitExit(10s), 0);
}

TEST(RemindersThroughTheHost, AMomentArrivesAsDueAtItsTimeAndOnlyAGoodDocumentReplacesIt) {
  HostProcess host;
  EventStream page{host.port(), "Sec-Fetch-Site: same-origin\r\n"};
  ASSERT_TRUE(page.next());
  auto live = page.next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->name, "live");
  EXPECT_EQ(live->data, liveData("s1"));
  const std::int64_t at = wallMs(WallClock::now() + 2s);
  Reply put = request(host.port(), "PUT", "/api/reminders", napDocument(at));
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"ok\":true}");

  Reply bad = request(host.port(), "PUT", "/api/reminders", "{\"moments\":[{}]}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "moments[0].kind: missing\n");
  for (const std::string field : {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}) {
    Reply foreign =
        request(host.port(), "PUT", "/api/reminders", "{\"moments\":[]}", field + "\r\n");
    EXPECT_EQ(foreign.status, 403) << field;
    EXPECT_EQ(foreign.body, "cross-origin request refused\n") << field;
  }

  auto due = page.next(15s);
  ASSERT_TRUE(due) << "the moment set first still comes";
  EXPECT_EQ(due->name, "due");
  EXPECT_EQ(due->data, "{\"kind\":\"nap\",\"at\":" + std::to_string(at) + "}");
  EXPECT_GE(wallMs(due->arrived), at) << "never early";
  EXPECT_LT(wallMs(due->arrived), at + 3000);
}

// An eye break the page allows only from a second ahead comes a period
// after that, as the host moves it; a bad span is refused by name.
TEST(RemindersThroughTheHost, ABreakComesInTheSpansThePageAllows) {
  HostProcess host;
  EventStream page{host.port(), "Sec-Fetch-Site: same-origin\r\n"};
  ASSERT_TRUE(page.next());
  ASSERT_TRUE(page.next());
  const std::int64_t now = wallMs(WallClock::now());
  const auto document = [now](const std::string& allowed) {
    return "{\"notify\":false,\"moments\":[{\"kind\":\"eye\",\"at\":" + std::to_string(now) +
           ",\"title\":\"Eye break\",\"body\":\"\",\"period\":1000,\"postpone\":500,"
           "\"actions\":{\"done\":\"Done\",\"later\":\"Later\"},\"allowed\":" +
           allowed + "}]}";
  };
  Reply bad = request(host.port(), "PUT", "/api/reminders",
                      document("[[" + std::to_string(now + 5) + "," + std::to_string(now) + "]]"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "moments[0].allowed[0]: must end after it starts\n");

  const std::int64_t opens = now + 1000;
  Reply put =
      request(host.port(), "PUT", "/api/reminders",
              document("[[" + std::to_string(opens) + "," + std::to_string(now + 3600000) + "]]"));
  EXPECT_EQ(put.status, 200) << put.body;
  auto due = page.next(15s);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->name, "due");
  EXPECT_EQ(due->data, "{\"kind\":\"eye\",\"at\":" + std::to_string(opens + 1000) + "}")
      << "a period after the span opens";
  EXPECT_GE(wallMs(due->arrived), opens + 1000);
}

TEST(RemindersThroughTheHost, PresenceNamesAStreamAndOtherSitesGetNoStream) {
  HostProcess host;
  EventStream page{host.port()};
  ASSERT_TRUE(page.next());
  const std::string report = "{\"stream\":\"s1\",\"front\":true}";
  EXPECT_EQ(request(host.port(), "POST", "/api/presence", report).body, "{\"ok\":true}");
  Reply unknown =
      request(host.port(), "POST", "/api/presence", "{\"stream\":\"s9\",\"front\":true}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "stream: no such event stream\n");
  EXPECT_EQ(request(host.port(), "POST", "/api/presence", report, "Sec-Fetch-Site: cross-site\r\n")
                .status,
            403);

  EventStream foreign{host.port(), "Sec-Fetch-Site: cross-site\r\n"};
  EXPECT_TRUE(foreign.head.starts_with("HTTP/1.1 403 ")) << foreign.head;
}

TEST(RemindersThroughTheHost, TheNewestPageIsLiveUntilAnotherAsksAndOnlyTheLiveOneHearsWhatIsDue) {
  HostProcess host;
  EventStream first{host.port()};
  ASSERT_TRUE(first.next() && first.next()) << "its hello and that it is live";
  EventStream second{host.port()};
  auto hello = second.next();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->data.starts_with(helloStart("s2"))) << hello->data;
  auto stepBack = first.next();
  ASSERT_TRUE(stepBack);
  EXPECT_EQ(stepBack->name, "live");
  EXPECT_EQ(stepBack->data, liveData("s2")) << "the older page hears of the newer";
  EXPECT_EQ(second.next()->data, liveData("s2"));

  // A moment due now reaches the live page, and only it.
  const std::int64_t firstAt = wallMs(WallClock::now());
  Reply put = request(host.port(), "PUT", "/api/reminders", napDocument(firstAt));
  ASSERT_EQ(put.status, 200) << put.body;
  auto due = second.next();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->name, "due");

  // "Use this tab" on the first page.
  Reply use = request(host.port(), "POST", "/api/live", "{\"stream\":\"s1\"}",
                      "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(use.status, 200);
  EXPECT_EQ(use.body, "{\"ok\":true}");
  for (EventStream* page : {&first, &second}) {
    auto live = page->next();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->name, "live");
    EXPECT_EQ(live->data, liveData("s1"));
  }
  // Another moment (one of the same time would be the one already fired).
  const std::int64_t at = firstAt - 1;
  ASSERT_EQ(request(host.port(), "PUT", "/api/reminders", napDocument(at)).status, 200);
  due = first.next();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->name, "due");
  EXPECT_EQ(due->data, "{\"kind\":\"nap\",\"at\":" + std::to_string(at) + "}");

  Reply unknown = request(host.port(), "POST", "/api/live", "{\"stream\":\"s9\"}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "stream: no such event stream\n");
  Reply bad = request(host.port(), "POST", "/api/live", "{\"stream\":true}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "stream: must be a string\n");
  Reply foreign = request(host.port(), "POST", "/api/live", "{\"stream\":\"s2\"}",
                          "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(foreign.status, 403);

  // The live page leaves: the other one is live again. Nothing reached the
  // second page after the first was made live.
  first.leave();
  auto back = second.next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "live");
  EXPECT_EQ(back->data, liveData("s2"));
}

}  // namespace
}  // namespace ovela::test
