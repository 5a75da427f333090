// The relay routes with their real HTTPS client against the service stub,
// the browser side played by a FakeReplyStream on a test io_context.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <thread>

#include "fake_reply_stream.h"
#include "relay/https_client.h"
#include "service_stub.h"

namespace ovela::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
constexpr auto kPatience = 10s;  // far beyond any wait but the 15 s limit

// Byte `i` depends only on `i`, so `pattern(n)` is a prefix of every longer pattern. The tests
// rely on this: a body cut after `n` bytes must equal `pattern(n)`, whatever length was sent.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = stubPatternByte(i);
  return s;
}

// Builds the request directly, with no parser in between. `method_string` keeps the spelling it is
// given, so "post" stays lower case and reaches the handler as a method other than POST. No
// Content-Length is added for `body`; a test that wants one has to pass it in `headers`.
Request inbound(std::string_view method, std::string_view target, std::string body = {},
                const HeaderList& headers = {}) {
  Request request;
  request.head.method_string(method);
  request.head.target(target);
  request.head.version(11);
  request.head.set(http::field::host, "127.0.0.1:8080");
  // `insert` adds a field beside one of the same name, where `set` would replace it, so a test can
  // send a header twice.
  for (const auto& [name, value] : headers) request.head.insert(name, value);
  request.body = std::move(body);
  return request;
}

// What the browser side saw of one exchange.
struct Seen {
  std::shared_ptr<asio::io_context> io;  // outlives the stream's executor
  std::shared_ptr<FakeReplyStream> stream;
  Clock::duration took{};  // from the start until the io_context ran dry
};

// Starts each request's exchange on a strand of one io_context and runs it
// until no work is left: the relay keeps nothing once its exchanges end.
std::vector<Seen> relayAll(std::vector<std::pair<Handler*, Request>> jobs,
                           std::function<void(FakeReplyStream&)> onPiece = {}, int threads = 1) {
  // Shared, because the streams' executors refer to it after this function returns; each `Seen`
  // keeps a reference.
  auto io = std::make_shared<asio::io_context>();
  std::vector<Seen> seen;
  auto start = Clock::now();
  for (auto& [handler, request] : jobs) {
    // Each stream gets its own strand: callbacks of one exchange never overlap, while different
    // exchanges may run in parallel when `threads` is above 1.
    auto stream = std::make_shared<FakeReplyStream>(asio::make_strand(*io));
    stream->onPiece = onPiece;
    Outcome outcome = (*handler)(request);
    auto* deferred = std::get_if<Deferred>(&outcome);
    // An answer given at once is a failure here, and the whole batch is dropped: callers get an
    // empty vector, so they check its size or, through `relayOne`, a null stream before they read
    // anything.
    if (!deferred) {
      ADD_FAILURE() << "expected a deferred answer";
      return {};
    }
    // Posting only queues the start; nothing runs until `io->run()` below, so all exchanges are
    // lined up before the first begins. The lambda copies `start` because `outcome` goes at the
    // end of this loop pass.
    asio::post(stream->executor(), [stream, start = deferred->start] { start(stream); });
    seen.push_back({io, stream, {}});
  }
  // The calling thread runs the io_context too, so `threads` = 4 means three pool threads and this
  // one. With the default of 1 the pool stays empty.
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io->run(); });
  io->run();
  for (auto& t : pool) t.join();
  // All entries get the same duration, that of the slowest exchange plus whatever work it left
  // behind. To time one exchange of several, use its stream's `endedAt` instead.
  for (auto& s : seen) s.took = Clock::now() - start;
  return seen;
}

// If the handler did not defer, the failure is already recorded and the result is an empty `Seen`
// with a null `stream`, which callers must test before they dereference it.
Seen relayOne(Handler& handler, Request request,
              std::function<void(FakeReplyStream&)> onPiece = {}) {
  auto seen = relayAll({{&handler, std::move(request)}}, std::move(onPiece));
  return seen.empty() ? Seen{} : seen.front();
}

// Checks the form shared by the relay's own error replies: plain text, nosniff and a closing
// newline. `bodyPart` may stand anywhere in the body, so one reply can be checked several times
// for different parts.
void expectPlainError(const Reply& reply, http::status status, std::string_view bodyPart) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.fields[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(reply.fields["X-Content-Type-Options"], "nosniff");
  std::string body{reply.bodyView()};
  EXPECT_NE(body.find(bodyPart), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with('\n'));
}

class RelayTest : public ::testing::Test {
 protected:
  // The production trust path (OpenSSL's default verify paths) is the one
  // under test: only the test authority is in it.
  static void SetUpTestSuite() {
    // OpenSSL looks in both a certificate file and a certificate directory by default, so both
    // variables are replaced; with only one set, the machine's own authorities would still be
    // consulted through the other. This must happen before a client loads the default paths, hence
    // in the suite's set-up, and it stays in force for the whole process.
    setenv("SSL_CERT_FILE", (testCertDir() + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", testCertDir().c_str(), 1);
  }

  // The host is "localhost" whatever certificate the stub serves. That is how a stub with the
  // "other" certificate becomes a name mismatch.
  static std::string originOf(const ServiceStub& s) {
    return "https://localhost:" + std::to_string(s.port());
  }
  Handler route(std::string method, std::string_view path, const ServiceStub& s) {
    return proxyNorvex(std::move(method), originOf(s) + std::string{path});
  }
  // One exchange of the news relay, the stub answering with `answer`.
  Seen relayNews(StubAnswer answer) {
    // The answer must be in place before the exchange runs, as the stub uses the one set last. The
    // stub itself lives on between calls, so its request and connection counts add up over a
    // test's cases.
    stub.setAnswer(std::move(answer));
    Handler handler = route("GET", "/ovela/news.json", stub);
    return relayOne(handler, inbound("GET", "/api/ovela-news"));
  }

  // googletest builds a new fixture for each test, so every test starts with a stub on a fresh
  // port, with its counts at zero and the default answer.
  ServiceStub stub{testCertDir(), "localhost"};
};

TEST_F(RelayTest, RefusesOtherMethodsWith405BeforeSending) {
  struct Case {
    const char* relayMethod;
    const char* path;
    const char* method;
  };
  const Case cases[] = {
      {"POST", "/api/newsletter/subscribe", "GET"},
      {"POST", "/api/newsletter/subscribe", "HEAD"},
      {"POST", "/api/newsletter/subscribe", "OPTIONS"},
      {"POST", "/api/newsletter/subscribe", "PUT"},
      {"POST", "/api/newsletter/unsubscribe-request", "post"},
      {"GET", "/ovela/news.json", "HEAD"},
      {"GET", "/ovela/news.json", "POST"},
      {"GET", "/ovela/news.json", "OPTIONS"},
      {"GET", "/ovela/news.json", "get"},
  };
  // The refusal has to be the handler's immediate `Reply`, not a `Deferred`: no io_context exists
  // here that could run an exchange. The "post" and "get" cases show that methods are compared
  // with regard to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.relayMethod} + " relay, " + c.method + " request");
    Handler handler = route(c.relayMethod, c.path, stub);
    Outcome outcome = handler(inbound(c.method, c.path, "{}"));
    const auto* reply = std::get_if<Reply>(&outcome);
    if (!reply) {
      ADD_FAILURE() << "not answered at once";
      continue;
    }
    expectPlainError(*reply, http::status::method_not_allowed, "method not allowed");
    EXPECT_EQ(reply->bodyView(), "method not allowed\n");
  }
  // Checked once after all cases: not even a connection may have been opened for a refused method.
  EXPECT_EQ(stub.connectionsAccepted(), 0u);
}

TEST_F(RelayTest, AnswersATargetThatCannotBeUsedWith500) {
  for (const char* target : {"http://norvex.example/ovela/news.json", "not a url", "https:///x",
                             "https://user@norvex.example/x"}) {
    SCOPED_TRACE(target);
    // Making the route with an unusable target must not throw. The problem shows only when a
    // request comes in, as a 500 whose text names the target.
    Handler handler = proxyNorvex("GET", target);
    Outcome outcome = handler(inbound("GET", "/api/ovela-news"));
    const auto* reply = std::get_if<Reply>(&outcome);
    if (!reply) {
      ADD_FAILURE() << "not answered at once";
      continue;
    }
    expectPlainError(*reply, http::status::internal_server_error, target);
  }
}

TEST_F(RelayTest, ForwardsOnlyTheFixedTargetTheCutBodyAndItsContentType) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* inboundTarget;
    std::size_t inboundBody;
    std::size_t forwardedBody;
  };
  const Case cases[] = {
      {"long body cut, query dropped", "POST", "/api/newsletter/subscribe",
       "/api/newsletter/subscribe?utm=1&email=x", 20000, 16384},
      {"body of exactly the limit", "POST", "/api/newsletter/unsubscribe-request",
       "/api/newsletter/unsubscribe-request", 16384, 16384},
      {"short body whole", "POST", "/api/newsletter/subscribe", "/api/newsletter/subscribe", 57,
       57},
      {"empty body", "POST", "/api/newsletter/subscribe", "/api/newsletter/subscribe", 0, 0},
      {"GET sends no body and no query", "GET", "/ovela/news.json", "/api/ovela-news?lang=fr", 300,
       0},
  };
  const HeaderList browserHeaders = {
      {"Cookie", "sid=secret"},          {"Origin", "http://127.0.0.1:8080"},
      {"User-Agent", "Mozilla/5.0"},     {"Accept-Language", "fr"},
      {"Content-Type", "text/plain"},    {"Accept-Encoding", "gzip, br"},
      {"Authorization", "Bearer token"}, {"X-Forwarded-For", "10.0.0.1"},
  };
  // The stub is shared by all cases, so after case `i` it has recorded `i + 1` requests and the
  // last one belongs to this case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Handler handler = route(c.method, c.path, stub);
    Seen seen = relayOne(
        handler, inbound(c.method, c.inboundTarget, pattern(c.inboundBody), browserHeaders));
    EXPECT_TRUE(seen.stream) << "no exchange";
    if (seen.stream) {
      EXPECT_EQ(seen.stream->status, http::status::ok);
    }
    auto got = stub.requests();
    EXPECT_EQ(got.size(), i + 1);
    if (got.empty()) continue;
    const StubRequest& r = got.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.path);
    // For the 20000-byte body this compares with `pattern(16384)`: the first 16384 bytes must
    // arrive unchanged and the last 3616 must not. For GET the expected body is empty although the
    // browser sent 300 bytes.
    EXPECT_EQ(r.body, pattern(c.forwardedBody));
    // This is the complete list of headers allowed, not a minimum, so any browser header that
    // slips through fails the comparison. A POST carries a Content-Length even when it is 0, and
    // its type is json although the browser said text/plain; a GET carries Host alone.
    HeaderList want = {{"Host", "localhost:" + std::to_string(stub.port())}};
    if (std::string_view{c.method} == "POST") {
      want.emplace_back("Content-Type", "application/json");
      want.emplace_back("Content-Length", std::to_string(c.forwardedBody));
    }
    // Both lists are sorted because the order of headers on the wire does not matter here.
    std::sort(want.begin(), want.end());
    HeaderList sent = r.headers;
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, want);
  }
}

// What the service sends comes back, labelled json. A service that closes
// before the body its framing announced is whole has its torn body passed
// on as it came, and the reply aborted rather than ended, so that the
// browser does not take the torn body for a whole one.
TEST_F(RelayTest, PassesTheStatusAndBodyBackLabelledJson) {
  struct Case {
    const char* name;
    StubAnswer answer;
    // True when the stub closes before the announced body is whole; the reply must then end as
    // aborted.
    bool torn = false;
  };
  // 60 KiB leaves room under the head limit for the status line and the other headers. The 502
  // test below takes the other side with a header value of `kMaxReplyHeadBytes`, which its own
  // name and the status line push over the limit.
  const std::string big(60 * 1024, 'h');
  const Case cases[] = {
      {"plain text labelled json", {200, {{"Content-Type", "text/plain"}}, "plain words"}},
      {"client error with its body",
       {400, {{"Content-Type", "application/json"}}, R"({"error":"invalid email"})"}},
      {"redirect not followed",
       {302, {{"Location", "https://elsewhere.example/"}}, R"({"moved":true})"}},
      {"server error, cookies and caching dropped",
       {503,
        {{"Set-Cookie", "session=1; Path=/"},
         {"Cache-Control", "max-age=600"},
         {"ETag", "\"v1\""},
         {"Strict-Transport-Security", "max-age=1"},
         {"X-Service", "stub"}},
        R"({"busy":true})"}},
      {"chunked body", {200, {}, R"({"items":[]})", 50000, true}},
      {"no content", {204, {}, ""}},
      {"unregistered status", {299, {}, "odd"}},
      {"a 60 KiB head is still read", {200, {{"X-Big", big}}, "{}"}},
      {"interim replies skipped",
       {.status = 201,
        .body = "{}",
        .beforeHead =
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"}},
      {"closed after 411 of 1000 bytes",
       {.body = "", .patternBytes = 411, .closeAfterBody = true},
       true},
      {"closed inside a chunked body",
       {.body = "", .patternBytes = 20000, .chunked = true, .closeAfterBody = true},
       true},
      {"closed before any of the body", {.body = "", .closeAfterBody = true}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Seen seen = relayNews(c.answer);
    if (!seen.stream) {
      ADD_FAILURE() << "no exchange";
      continue;
    }
    const auto& s = *seen.stream;
    // `finished` holds a reply the relay made up itself. It must stay empty here, even for a 503
    // or a torn body: what the service sent is passed on and not replaced.
    EXPECT_FALSE(s.finished);
    // Compared as a number so that a status without a name, such as 299, works too. If no head was
    // passed on, the fallback `unknown` is 0, which equals no case's status.
    EXPECT_EQ(static_cast<unsigned>(s.status.value_or(http::status::unknown)), c.answer.status);
    // Content-Type is the only field the browser gets. This one count covers cookies, caching
    // headers, Location and the service's own length or chunked framing.
    EXPECT_EQ(std::distance(s.fields.begin(), s.fields.end()), 1);
    EXPECT_EQ(s.fields[http::field::content_type], "application/json");
    EXPECT_EQ(s.body, c.answer.body + pattern(c.answer.patternBytes));
    // Exactly one of the two must be true: a whole body is ended, a torn one is aborted.
    EXPECT_EQ(s.bodyEnded, !c.torn);
    EXPECT_EQ(s.aborted, c.torn);
    EXPECT_EQ(stub.requests().size(), i + 1);  // one request each: no redirect followed
    EXPECT_TRUE(stub.waitForClosed(i + 1, kPatience));
  }
}

TEST_F(RelayTest, FailsWith502AndTheClientsErrorBeforeTheReplyHead) {
  ServiceStub otherName{testCertDir(), "other"};
  // Port 0 makes the system pick an unused port. The acceptor gives it up on return, so connecting
  // there is refused.
  std::uint16_t closedPort = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a{io, {asio::ip::make_address("127.0.0.1"), 0}};
    return a.local_endpoint().port();  // closed again when `a` goes
  }();
  // The table below is built before any case runs, and a stub has one answer at a time, so each
  // special answer needs a stub of its own.
  ServiceStub switches{testCertDir(), "localhost"};
  switches.setAnswer({101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, ""});
  stub.setAnswer({200, {{"X-Big", std::string(kMaxReplyHeadBytes, 'h')}}, "{}"});
  // Statuses outside 100 to 599, which no browser can be given; those under
  // 100 come as the first of two heads, as the stub writes three digits.
  std::vector<std::unique_ptr<ServiceStub>> odd;
  // The order counts: `cases` refers to these stubs as `odd[0]` to `odd[3]`. They are held by
  // pointer because a `ServiceStub` cannot be copied or moved.
  for (const StubAnswer& answer :
       {StubAnswer{.status = 600}, StubAnswer{.status = 999},
        StubAnswer{.beforeHead = "HTTP/1.1 000 None\r\nContent-Length: 0\r\n\r\n"},
        StubAnswer{.beforeHead = "HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n"}}) {
    odd.push_back(std::make_unique<ServiceStub>(testCertDir(), "localhost"));
    odd.back()->setAnswer(answer);
  }

  struct Case {
    const char* name;
    std::string target;
    const char* errorPart;
  };
  const Case cases[] = {
      {"nothing listens", "https://localhost:" + std::to_string(closedPort) + "/ovela/news.json",
       "connecting"},
      {"certificate for another name", originOf(otherName) + "/ovela/news.json",
       "certificate verify failed"},
      {"reply head over 64 KiB", originOf(stub) + "/ovela/news.json", "reading reply head"},
      {"a switch of protocols never asked for", originOf(switches) + "/ovela/news.json",
       "reading reply head"},
      {"status 600", originOf(*odd[0]) + "/ovela/news.json", "reading reply head: status 600"},
      {"status 999", originOf(*odd[1]) + "/ovela/news.json", "reading reply head: status 999"},
      {"status 000", originOf(*odd[2]) + "/ovela/news.json", "reading reply head: status 0"},
      {"status 099", originOf(*odd[3]) + "/ovela/news.json", "reading reply head: status 99"},
  };
  // The expected texts carry the status as a plain number, so "000" on the wire is reported as
  // "status 0" and "099" as "status 99".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler handler = proxyNorvex("GET", c.target);
    Seen seen = relayOne(handler, inbound("GET", "/api/ovela-news"));
    if (!seen.stream || !seen.stream->finished) {
      ADD_FAILURE() << "no refusal of its own";
      continue;
    }
    // No head may have been started towards the browser; that is what still allows a full 502 in
    // its place.
    EXPECT_FALSE(seen.stream->status);
    expectPlainError(*seen.stream->finished, http::status::bad_gateway, c.errorPart);
    expectPlainError(*seen.stream->finished, http::status::bad_gateway, "GET " + c.target + ": ");
    // Staying under 10 s shows that the failure itself ended the exchange, not the 15 s limit, and
    // that no timer was left to keep the io_context running.
    EXPECT_LT(seen.took, kPatience);
  }
}

TEST_F(RelayTest, AnAddressTargetIsCheckedAgainstTheCertificatesAddresses) {
  ServiceStub otherName{testCertDir(), "other"};
  struct Case {
    const ServiceStub* service;
    bool trusted;
  };
  // Both stubs are reached at the same address and differ only in their certificate, so the
  // outcome depends on whether that certificate covers 127.0.0.1.
  for (const Case& c : {Case{&stub, true}, Case{&otherName, false}}) {
    std::string hostAndPort = "127.0.0.1:" + std::to_string(c.service->port());
    SCOPED_TRACE(hostAndPort);
    Handler handler = proxyNorvex("GET", "https://" + hostAndPort + "/ovela/news.json");
    Seen seen = relayOne(handler, inbound("GET", "/api/ovela-news"));
    if (!seen.stream) {
      ADD_FAILURE() << "no exchange";
      continue;
    }
    if (!c.trusted) {
      EXPECT_TRUE(seen.stream->finished);
      if (seen.stream->finished) {
        expectPlainError(*seen.stream->finished, http::status::bad_gateway,
                         "certificate verify failed");
      }
      continue;
    }
    EXPECT_EQ(seen.stream->status, http::status::ok);
    // Only the accepted case gets this far, so the stub has seen exactly one request. Its Host
    // must be the address and port as written in the target.
    const auto requests = stub.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) continue;
    EXPECT_EQ(requests.front().headers, (HeaderList{{"Host", hostAndPort}}));
  }
}

TEST_F(RelayTest, CopiesAtMostOneMebibyteThroughASmallBuffer) {
  struct Case {
    std::size_t length;
    bool chunked;
  };
  // Lengths on both sides of the limit, in both framings: 1,118,576 bytes are cut to 1,048,576,
  // exactly 1 MiB passes whole, and 1,048,575 stays one byte short of the cut.
  const Case cases[] = {{kMiB + 70000, false},
                        {kMiB + 70000, true},
                        {kMiB, false},
                        {kMiB - 1, true},
                        {3 * kMiB, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.length) + (c.chunked ? " chunked" : " with length"));
    Seen seen = relayNews({200, {}, "", c.length, c.chunked});
    if (!seen.stream) {
      ADD_FAILURE() << "no exchange";
      continue;
    }
    const auto& s = *seen.stream;
    EXPECT_EQ(s.body.size(), std::min(c.length, kMiB));
    // `EXPECT_TRUE` on the comparison instead of `EXPECT_EQ`, which would print both bodies, up to
    // 1 MiB each, on a failure.
    EXPECT_TRUE(s.body == pattern(s.body.size())) << "the copy differs from what was sent";
    // The cut after 1 MiB is deliberate: the reply ends normally.
    EXPECT_TRUE(s.bodyEnded);
    EXPECT_FALSE(s.aborted);
    // Pieces are bounded from both sides. None may exceed the buffer, and the average checked
    // below must be at least 2048 bytes, which allows at most 512 pieces for a 1 MiB body. `max`
    // avoids a division by zero when nothing arrived.
    EXPECT_LE(s.largestPiece, kBodyPieceBytes);
    // The stub sends 7,001-byte writes; they must not trickle through in
    // much smaller bits.
    EXPECT_GE(s.body.size() / std::max<std::size_t>(s.pieces, 1), 2048u) << s.pieces << " pieces";
    // The service's connection is let go however the copy ended.
    EXPECT_TRUE(stub.waitForClosed(i + 1, kPatience));
  }
}

TEST_F(RelayTest, OneFifteenSecondLimitCoversTheWholeExchange) {
  // Both run at once, so the suite waits for the limit only once.
  ServiceStub silent{testCertDir(), "localhost"};
  // The delay is longer than the 15 s limit, so this head cannot come in time.
  silent.setAnswer({.delayBeforeHead = 25s});
  stub.setAnswer({.body = "", .patternBytes = 1000, .stallAfterBody = true});
  Handler stalls = route("GET", "/ovela/news.json", stub);
  Handler neverAnswers = route("GET", "/ovela/news.json", silent);

  // Taken before either exchange starts, so the 15 s lower bounds below cannot fail through set-up
  // time; that only makes the measured times longer.
  auto start = Clock::now();
  auto seen = relayAll({{&stalls, inbound("GET", "/api/ovela-news")},
                        {&neverAnswers, inbound("GET", "/api/ovela-news")}});
  ASSERT_EQ(seen.size(), 2u);

  // The limit cuts the body in the middle: the reply is aborted.
  const auto& afterHead = *seen[0].stream;
  EXPECT_EQ(afterHead.status, http::status::ok);
  EXPECT_EQ(afterHead.body, pattern(1000));
  EXPECT_TRUE(afterHead.aborted);
  EXPECT_FALSE(afterHead.bodyEnded);
  EXPECT_GE(afterHead.endedAt - start, 15s);
  EXPECT_LT(afterHead.endedAt - start, 15s + kPatience);

  const auto& beforeHead = *seen[1].stream;
  // No head had been passed on, so the same limit shows up here as a 502 and not as an aborted
  // reply.
  ASSERT_TRUE(beforeHead.finished);
  expectPlainError(*beforeHead.finished, http::status::bad_gateway, "timed out");
  EXPECT_GE(beforeHead.endedAt - start, 15s);
  EXPECT_TRUE(stub.waitForClosed(1, kPatience));
}

TEST_F(RelayTest, ABrowserThatLeavesAbandonsTheServiceExchange) {
  struct Case {
    const char* name;
    StubAnswer answer;
  };
  const Case cases[] = {
      {"after part of the body", {.body = "", .patternBytes = 5000, .stallAfterBody = true}},
      {"before the head", {.delayBeforeHead = 3s}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    stub.setAnswer(c.answer);
    Handler handler = route("GET", "/ovela/news.json", stub);
    // The exchange is set up by hand instead of through `relayOne`, because this test needs the
    // stream while the io_context is still running. `io` is declared before `stream` so that it is
    // destroyed after it.
    asio::io_context io;
    auto stream = std::make_shared<FakeReplyStream>(asio::make_strand(io));
    // Leaves at the first piece of the body. In the second case no piece arrives before the
    // browser has left, so the thread below does it.
    stream->onPiece = [](FakeReplyStream& s) { s.leave(); };
    Outcome outcome = handler(inbound("GET", "/api/ovela-news"));
    const auto* deferred = std::get_if<Deferred>(&outcome);
    if (!deferred) {
      ADD_FAILURE() << "answered at once";
      continue;
    }
    asio::post(stream->executor(), [stream, start = deferred->start] { start(stream); });
    std::thread leaveBeforeHead;
    if (c.answer.delayBeforeHead.count() > 0) {
      // Waiting for the stub to record the request makes sure the exchange is under way; the 3 s
      // delay then leaves time to go before the head. The count is `i + 1` because the earlier
      // case's request is still recorded. The captures are references, so the thread is joined
      // before this loop pass ends.
      leaveBeforeHead = std::thread{[&] {
        EXPECT_TRUE(stub.waitForRequests(i + 1, kPatience));
        stream->leave();
      }};
    }
    auto start = Clock::now();
    io.run();  // returns only once the relay holds no timer or socket
    auto took = Clock::now() - start;
    if (leaveBeforeHead.joinable()) leaveBeforeHead.join();

    EXPECT_TRUE(stream->left);
    EXPECT_FALSE(stream->ended);
    // A 15 s timer left running would keep `io.run()` from returning within 10 s.
    EXPECT_LT(took, kPatience);
    // The posted lambda held a copy too, but it was destroyed once it had run. The local `stream`
    // must then be the only owner.
    EXPECT_EQ(stream.use_count(), 1) << "the relay still holds the browser's stream";
    EXPECT_TRUE(stub.waitForClosed(i + 1, kPatience)) << "the service connection stayed open";
  }
}

TEST_F(RelayTest, ConcurrentExchangesOfOneRouteShareItsClient) {
  // With echo on, each reply carries its own request's body, so a mix-up between exchanges would
  // show as a wrong address in the text.
  stub.setAnswer({.echo = true});
  Handler handler = route("POST", "/api/newsletter/subscribe", stub);
  std::vector<std::pair<Handler*, Request>> jobs;
  for (int i = 0; i < 12; ++i)
    jobs.push_back({&handler, inbound("POST", "/api/newsletter/subscribe",
                                      R"({"email":"u)" + std::to_string(i) + R"(@x.example"})")});
  // `jobs` is passed as a copy, so its request bodies are still there for the comparison below.
  auto seen = relayAll(jobs, {}, 4);
  ASSERT_EQ(seen.size(), jobs.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].stream->status, http::status::ok);
    EXPECT_EQ(seen[i].stream->body, jobs[i].second.body);
    EXPECT_TRUE(seen[i].stream->bodyEnded);
  }
  EXPECT_EQ(stub.requests().size(), jobs.size());
}

}  // namespace
}  // namespace ovela::test
