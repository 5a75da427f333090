// The relay routes of the real host, built with the service stub's origin
// (https://localhost:OVELA_RELAY_TEST_PORT), seen from a browser's side of
// the loopback connection. The host trusts the stub's authority through
// SSL_CERT_FILE, its ordinary trust path.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>

#include "host_process.h"
#include "http_client.h"
#include "service_stub.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovela::test::HostProcess;
using ovela::test::Reply;

constexpr std::uint16_t kStubPort = OVELA_RELAY_TEST_PORT;
constexpr std::size_t kMiB = 1 << 20;
// Used both to bound a wait and as the slack a timed step may take.
constexpr auto kPatience = 10s;

// The first `n` bytes the stub's pattern gives, so that a body can be compared byte for byte after
// passing through the host.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = stubPatternByte(i);
  return s;
}

// What came on a connection until it ended, and whether a reset ended it
// rather than an orderly close.
struct Ending {
  std::string bytes;
  // Stays false when the limit passes first, which tells a connection left open from one that was
  // closed.
  bool ended = false;
  bool reset = false;
};

Ending readToTheEnd(int fd, std::chrono::milliseconds limit) {
  Ending ending;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A timeout or an interrupted poll goes back to the loop's condition, and the deadline there
    // ends the wait.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      ending.bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Either the peer closed in order (0 bytes) or the receive failed; only ECONNRESET counts as a
    // reset.
    ending.ended = true;
    ending.reset = n < 0 && errno == ECONNRESET;
    break;
  }
  return ending;
}

// Each test gets its own stub and its own host process, talking over a fixed port. `TearDown` also
// asks the host to end and expects exit code 0, so every test checks an orderly shutdown after
// whatever it did to the host.
class RelayHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostProcess::Options options;
    options.env["SSL_CERT_FILE"] = testCertDir() + "/ca.pem";
    // Set along with the file so that the system's own certificate directory plays no part in the
    // trust decision.
    options.env["SSL_CERT_DIR"] = testCertDir();
    host.emplace(options);
    ASSERT_FALSE(host->url().empty()) << host->stderrText();
  }
  void TearDown() override {
    if (!host) return;
    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->waitExit(), 0) << host->stderrText();
  }

  Reply send(std::string_view method, std::string_view target, std::string_view body = {},
             std::string_view fields = {}) {
    return ovela::test::request(host->port(), method, target, body, fields);
  }

  // Optional so that a test can take the service away, or put another in its place on the same
  // port, while the host keeps running.
  std::optional<ServiceStub> stub{std::in_place, testCertDir(), "localhost", kStubPort};
  std::optional<HostProcess> host;
};

// The cases cover both kinds of refusal: 405 for a method the route does not take, and 403 for a
// POST whose `Origin` or `Sec-Fetch-Site` names another site. The HEAD cases expect an empty body
// because a reply to HEAD carries none.
TEST_F(RelayHostTest, RefusesWrongMethodsAndCrossSitePostsWithoutForwarding) {
  struct Case {
    const char* method;
    const char* path;
    const char* fields;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/newsletter/subscribe", "", 405, "method not allowed\n"},
      {"HEAD", "/api/newsletter/subscribe", "", 405, ""},
      {"OPTIONS", "/api/newsletter/unsubscribe-request", "", 405, "method not allowed\n"},
      {"PUT", "/api/newsletter/unsubscribe-request", "", 405, "method not allowed\n"},
      {"HEAD", "/api/ovela-news", "", 405, ""},
      {"POST", "/api/ovela-news", "", 405, "method not allowed\n"},
      {"OPTIONS", "/api/ovela-news", "", 405, "method not allowed\n"},
      {"POST", "/api/newsletter/subscribe", "Origin: https://elsewhere.example\r\n", 403,
       "cross-origin request refused\n"},
      {"POST", "/api/newsletter/unsubscribe-request", "Sec-Fetch-Site: cross-site\r\n", 403,
       "cross-origin request refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.method} + " " + c.path);
    Reply reply = send(c.method, c.path, "{}", c.fields);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(reply.body, c.body);
  }
  // No connection at all, so the refusals came from the host itself and it did not reach for the
  // service beforehand.
  EXPECT_EQ(stub->connectionsAccepted(), 0u);
}

TEST_F(RelayHostTest, ForwardsTheFixedRequestAndPassesOnlyStatusAndBodyBack) {
  const std::string answer = R"({"error":"address refused"})";
  // The reply's type and headers differ from what the host should send on, so a header copied from
  // the service would show up below.
  stub->setAnswer({400,
                   {{"Content-Type", "text/plain"},
                    {"Set-Cookie", "sid=1; Path=/"},
                    {"Cache-Control", "max-age=600"},
                    {"X-Service", "stub"}},
                   answer});
  // Longer than the 16384 bytes the host forwards: the last 3616 must not arrive.
  const std::string sent = pattern(20000);
  // The query and the browser's own fields must all stay behind. The `Origin` is the host's own,
  // so the POST is not refused as cross-site.
  Reply reply =
      send("POST", "/api/newsletter/subscribe?utm=mail", sent,
           "Cookie: local=secret\r\nUser-Agent: Mozilla/5.0\r\nOrigin: http://" + host->hostPort() +
               "\r\nAccept-Language: fr\r\nContent-Type: text/plain\r\nAccept-Encoding: gzip\r\n");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  // A relayed reply may not be framed by another site either.
  EXPECT_EQ(reply.headers["x-frame-options"], "DENY");
  EXPECT_EQ(reply.headers["content-security-policy"], "frame-ancestors 'none'");
  for (const char* name : {"set-cookie", "cache-control", "x-service"})
    EXPECT_FALSE(reply.headers.contains(name)) << name;
  EXPECT_EQ(reply.body, answer);

  // The stub still holds the 400 answer, so this shows that the news route passes the service's
  // status on too.
  Reply news = send("GET", "/api/ovela-news?lang=fr&x=1");
  EXPECT_EQ(news.status, 400);

  auto got = stub->requests();
  // Fatal, since the checks below index both requests.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/newsletter/subscribe");
  EXPECT_EQ(got[0].body, sent.substr(0, 16384));
  HeaderList want = {{"Content-Length", "16384"},
                     {"Content-Type", "application/json"},
                     {"Host", "localhost:" + std::to_string(kStubPort)}};
  // Sorted because the order of the fields does not matter here. Comparing the whole list means
  // that one extra field, such as a cookie, fails the test.
  HeaderList headers = got[0].headers;
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, want);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].target, "/ovela/news.json");
  EXPECT_EQ(got[1].headers, (HeaderList{{"Host", "localhost:" + std::to_string(kStubPort)}}));
}

TEST_F(RelayHostTest, AnswersBadGatewayWhenTheServiceCannotBeTrustedOrReached) {
  // The port is fixed, so the first stub has to let go of it before the next can listen there.
  stub.reset();
  // The host can connect to this stub, but its certificate check must fail, and the 502 must say
  // so.
  stub.emplace(testCertDir(), "other", kStubPort);
  Reply untrusted = send("GET", "/api/ovela-news");
  EXPECT_EQ(untrusted.status, 502);
  EXPECT_EQ(untrusted.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_NE(untrusted.body.find("certificate verify failed"), std::string::npos) << untrusted.body;

  // Now nothing listens on the port, so the failure has to come from the connecting step instead.
  stub.reset();
  auto start = Clock::now();
  Reply unreachable = send("POST", "/api/newsletter/subscribe", "{}");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_NE(unreachable.body.find("connecting"), std::string::npos) << unreachable.body;
  EXPECT_LT(Clock::now() - start, kPatience);
}

TEST_F(RelayHostTest, PassesOnExactlyOneMebibyteOfALongerBody) {
  // Three times what the host passes on: of 3145728 bytes the browser should get the first
  // 1048576.
  stub->setAnswer({200, {}, "", 3 * kMiB, true});
  std::string raw = ovela::test::rawExchange(
      host->port(), "GET /api/ovela-news HTTP/1.1\r\nConnection: close\r\nHost: " +
                        host->hostPort() + "\r\n\r\n");
  // The cut at the limit still ends with the closing zero-size chunk, unlike a body the service
  // broke off.
  EXPECT_TRUE(raw.ends_with("\r\n0\r\n\r\n")) << "the reply did not end normally";
  Reply reply = ovela::test::parseReply(raw);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), kMiB);
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of a mebibyte each.
  EXPECT_TRUE(reply.body == pattern(kMiB));
}

// A service that stalls in the middle of its body: a browser that leaves
// frees it at once (the 15 s limit is ABodyCutShortReachesTheBrowserAs...).
TEST_F(RelayHostTest, AStalledServiceIsFreedWhenTheBrowserLeaves) {
  stub->setAnswer({.body = "", .patternBytes = 1000, .stallAfterBody = true});

  // The browser leaves once the head has arrived.
  {
    ovela::test::Connection browser{host->port()};
    ASSERT_TRUE(browser.send(ovela::test::requestText(host->port(), "GET", "/api/ovela-news", {},
                                                      "Connection: close\r\n")));
    // The head only: the body goes on after it.
    const auto head = browser.receive(kPatience, /*headOnly=*/true);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->head.starts_with("HTTP/1.1 200")) << head->head;
    auto left = Clock::now();
    browser.close();
    // The 10 s allowed here is less than the host's 15 s limit on a stalled service, so a
    // connection freed only by that limit would fail the test.
    EXPECT_TRUE(stub->waitForClosed(1, kPatience)) << "the service connection stayed open";
    EXPECT_LT(Clock::now() - left, kPatience);
  }
}

// A body cut short, by a service that closes early or stalls until the 15 s
// limit, reaches the browser as a failed request: what came, then a reset
// with no end of the body, whatever the framing (chunks for HTTP/1.1, the
// close for HTTP/1.0, which an orderly close would end as if whole).
TEST_F(RelayHostTest, ABodyCutShortReachesTheBrowserAsAFailedRequest) {
  // `atTheEarliest` is the least time the failure may take: 0 s when the service closes by itself,
  // 15 s when only the host's limit can end the wait.
  struct Case {
    const char* name;
    StubAnswer answer;
    const char* version;
    std::chrono::seconds atTheEarliest;
  };
  const StubAnswer closesEarly{.body = "", .patternBytes = 411, .closeAfterBody = true};
  const Case cases[] = {
      {"the service closes after 411 of 1000 bytes", closesEarly, "HTTP/1.1", 0s},
      {"the same for HTTP/1.0", closesEarly, "HTTP/1.0", 0s},
      {"the service stalls until the limit",
       {.body = "", .patternBytes = 1000, .stallAfterBody = true},
       "HTTP/1.1",
       15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub->setAnswer(c.answer);
    ovela::test::Connection browser{host->port()};
    auto start = Clock::now();
    // Without `Connection: close`, an HTTP/1.1 connection would normally stay open after a whole
    // reply, so its end here comes from the broken body.
    ASSERT_TRUE(browser.send(std::string{"GET /api/ovela-news "} + c.version +
                             "\r\nHost: " + host->hostPort() + "\r\n\r\n"));
    // 30 s leaves room for the slowest run allowed below, 15 s plus 10 s of patience.
    const Ending ending = readToTheEnd(browser.fd(), 30s);
    auto took = Clock::now() - start;
    EXPECT_TRUE(ending.bytes.starts_with(std::string{c.version} + " 200 ")) << ending.bytes;
    EXPECT_FALSE(ending.bytes.ends_with("\r\n0\r\n\r\n")) << "the body was ended as whole";
    // For HTTP/1.0 this is the only sign of failure, as no chunk marks the end of the body there.
    EXPECT_TRUE(ending.reset) << (ending.ended ? "closed in order" : "not ended");
    EXPECT_GE(took, c.atTheEarliest);
    EXPECT_LT(took, c.atTheEarliest + kPatience);
  }
}

}  // namespace
}  // namespace ovela::test
