// Bad and hostile requests against the real host: each gets a clear 4xx or
// the canonical redirect, nothing but the embedded page is ever served, the
// stored state changes only by a valid same-site PUT, and the host keeps
// serving after every one of them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <set>
#include <thread>

#include "host_process.h"
#include "http_client.h"
#include "process_figures.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 1048576;
constexpr std::size_t kMaxHead = 64 * 1024;

class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new HostProcess;
    ASSERT_FALSE(host_->url().empty()) << host_->stderrText();
    page_ = request(port(), "GET", "/").body;
    ASSERT_GT(page_.size(), 1000u);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(host_->stderrText().find("Sanitizer"), std::string::npos) << host_->stderrText();
    delete host_;
    host_ = nullptr;
  }
  void TearDown() override {
    // Still there and serving, whatever came before.
    auto info = request(port(), "GET", "/api/info");
    EXPECT_EQ(info.status, 200) << host_->stderrText();
    EXPECT_FALSE(host_->waitExit(0ms).has_value());
  }

  static unsigned short port() { return host_->port(); }
  static std::string stored() { return request(port(), "GET", "/api/local-state").body; }
  static void store(const std::string& doc) {
    ASSERT_EQ(request(port(), "PUT", "/api/local-state", doc).status, 200);
  }
  // Sends raw bytes on a fresh connection and reads one reply. A refusal
  // may come, and the connection close, before all of them are sent.
  static std::optional<Reply> raw(std::string_view bytes) {
    Connection c{port()};
    c.send(bytes);
    return c.receive(20s);
  }

  static HostProcess* host_;
  static std::string page_;
};

HostProcess* HostileInput::host_ = nullptr;
std::string HostileInput::page_;

std::string hostLine() { return "Host: 127.0.0.1\r\n"; }

// `body` in chunks of 100,000 bytes, and the last chunk.
std::string inChunks(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 100000) {
    const auto piece = body.substr(at, 100000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + std::string{piece} + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Malformed, oversized and refused requests, and beside them the borderline
// ones that are served: each gets its status, no refusal carries the page,
// nothing is stored, and the host serves on.
TEST_F(HostileInput, BadRequestsGetTheirStatusAndChangeNothing) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    // Bytes that are not HTTP at all may be answered by a close alone.
    bool mayCloseUnanswered = false;
    // The connection closes after the reply, and nothing follows it.
    bool closes = false;
  };
  const std::string h = hostLine();
  constexpr char kNulTarget[] = "GET /\0x HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string chunkedPut =
      "PUT /api/local-state HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n";
  // Framing that never ends: more than the 64 KiB a head may take.
  const std::string endless(100 * 1024, 'x');
  std::string endlessTrailers;
  while (endlessTrailers.size() < endless.size()) endlessTrailers += "X-Trailer: v\r\n";
  // A number of more than 1 MiB, whose first MiB is a number too.
  const std::string digits(kMaxBody + 5, '7');
  // The body of a request that another parser could take for a second one.
  const std::string smuggled = "GET /api/local-state HTTP/1.1\r\n" + h + "\r\n";
  const std::string expect = "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  const std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"no target", "GET\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/9.9\r\n" + h + "\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n" + h + "\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\n" + h + "NoColonHere\r\n\r\n", 400},
      {"control byte in a field", "GET / HTTP/1.1\r\n" + h + "X-A: a\x01z\r\n\r\n", 400},
      {"NUL byte in the path", std::string{"GET /a\0b HTTP/1.1\r\n", 20} + h + "\r\n", 400},
      {"NUL byte after the root", std::string{kNulTarget, sizeof kNulTarget - 1}, 400},
      {"non-ASCII byte in the path", "GET /\xc3\xa9t\xe9 HTTP/1.1\r\n" + h + "\r\n", 404},
      {"space in the path", "GET /a b HTTP/1.1\r\n" + h + "\r\n", 400},
      {"binary noise", std::string{"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11}, 400, true},
      {"chunk size not hex",
       "PUT /api/local-state HTTP/1.1\r\n" + h +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
      {"chunk size not hex, body cut",
       "PUT /api/local-state HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\n",
       400},
      {"chunk size overflow",
       "PUT /api/local-state HTTP/1.1\r\n" + h +
           "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n",
       400},
      {"chunk without its line end",
       "PUT /api/local-state HTTP/1.1\r\n" + h +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n",
       400},
      {"two different lengths",
       "PUT /api/local-state HTTP/1.1\r\n" + h +
           "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
       400},
      {"length not a number",
       "PUT /api/local-state HTTP/1.1\r\n" + h + "Content-Length: 2x\r\n\r\n{}", 400},
      {"length and chunked together",
       "PUT /api/local-state HTTP/1.1\r\n" + h +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\n{}\r\n0\r\n\r\n",
       400},
      {"authority-form target", "CONNECT 127.0.0.1:80 HTTP/1.1\r\n" + h + "\r\n", 400},
      {"head over 64 KiB",
       "GET / HTTP/1.1\r\nHost: localhost\r\nCookie: " + std::string(70 * 1024, 'c') + "\r\n\r\n",
       431},
      {"head just under 64 KiB",
       "GET /api/info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nCookie: " +
           std::string(60 * 1024, 'c') + "\r\n\r\n",
       200},
      {"encoded traversal",
       "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       307},
      {"rebinding host",
       "POST /api/quit HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403},
      {"cross-site quit",
       "POST /api/quit HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\n"
       "Connection: close\r\n\r\n",
       403},
      {"chunk extension that never ends", chunkedPut + "1;" + endless, 400, false, true},
      {"chunk extension that never ends, foreign host",
       "POST /api/quit HTTP/1.1\r\nHost: evil.example\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           endless,
       400, false, true},
      {"trailer fields that never end", chunkedPut + "2\r\n{}\r\n0\r\n" + endlessTrailers, 400,
       false, true},
      {"transfer coding without chunked",
       "POST /api/nothing HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400,
       false, true},
      {"chunked not the last coding",
       "POST /api/nothing HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       400, false, true},
      {"transfer coding beside a length",
       "PUT /api/local-state HTTP/1.1\r\n" + h +
           "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
       400, false, true},
      {"body over 1 MiB whose first MiB is a number",
       "PUT /api/local-state HTTP/1.1\r\n" + h +
           "Content-Length: " + std::to_string(digits.size()) + "\r\n\r\n" + digits,
       400},
      {"chunked body over 1 MiB whose first MiB is a number", chunkedPut + inChunks(digits), 400},
      {"100-continue for a foreign host",
       "PUT /api/local-state HTTP/1.1\r\nHost: evil.example\r\n" + expect, 403, false, true},
      {"100-continue for a cross-site write",
       "PUT /api/local-state HTTP/1.1\r\n" + h + "Sec-Fetch-Site: cross-site\r\n" + expect, 403,
       false, true},
      {"100-continue for an allowed write", "PUT /api/local-state HTTP/1.1\r\n" + h + expect, 100},
  };
  const std::string before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection{port()};
    connection.send(c.bytes);
    const auto reply = connection.receive(20s);
    if (!reply) {
      EXPECT_TRUE(c.mayCloseUnanswered) << "no reply";
      continue;
    }
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body.find("<html"), std::string::npos);
    if (c.closes) {
      EXPECT_TRUE(connection.closedWithin(5s)) << "the connection stayed open";
      EXPECT_EQ(connection.receiveAll(0ms), "") << "something followed the reply";
    }
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(request(port(), "GET", "/api/info").status, 200);
  EXPECT_FALSE(host_->waitExit(200ms).has_value()) << "still running";
}

TEST_F(HostileInput, TraversalAndOddPathsReachOnlyThePageOr404) {
  struct Case {
    std::string target;
    int status;            // the first answer
    std::string location;  // for redirects
  };
  const std::vector<Case> cases = {
      {"/%2e%2e/", 307, "/"},
      {"/%2e%2e/%2e%2e/etc/passwd", 307, "/etc/passwd"},
      {"/..%2f..%2fetc%2fpasswd", 307, "/etc/passwd"},
      {"/../../../../etc/passwd", 307, "/etc/passwd"},
      {"/./index.html", 307, "/index.html"},
      {"//api//info", 307, "/api/info"},
      {"/%2fapi%2finfo", 307, "/api/info"},
      {"/api/info/", 404, ""},
      {"/web/index.html", 301, "./"},
      {"/index.html?lang=fr", 301, "./?lang=fr"},
      {"/a%00b", 404, ""},
      {"/%c3%a9", 404, ""},
      {"/%ff%fe", 404, ""},
      {"/state.json", 404, ""},
      {"/Ovela/state.json", 404, ""},
      {"/%2e%2e/Ovela/state.json", 307, "/Ovela/state.json"},
      {"/api/local-state/..", 307, "/api"},
      {"http://127.0.0.1/../api/info", 307, "/api/info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = raw(requestText(port(), "GET", c.target, {}, "Connection: close\r\n"));
    if (!reply) {
      ADD_FAILURE() << "no reply";
      continue;
    }
    EXPECT_EQ(reply->status, c.status);
    if (!c.location.empty()) {
      EXPECT_NE(reply->head.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos)
          << reply->head;
    }
    // Whatever the answer, it is the page, a redirect or a short error.
    if (reply->status == 200) {
      EXPECT_EQ(reply->body, page_);
    }
    EXPECT_EQ(reply->body.find("root:"), std::string::npos);
  }
}

TEST_F(HostileInput, OversizedHeadsGet431AndLargeCookiesAreRead) {
  const std::string cookie = "Cookie: c=" + std::string(60 * 1024, 'c') + "\r\n";
  auto big = raw(requestText(port(), "GET", "/api/info", {}, cookie));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);

  const std::string huge = "X-Huge: " + std::string(kMaxHead + 10, 'h') + "\r\n";
  auto refused = raw(requestText(port(), "GET", "/api/info", {}, huge));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);

  std::string manyFields;
  for (int i = 0; i < 8000; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  auto many = raw(requestText(port(), "GET", "/api/info", {}, manyFields));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->status, 431);

  auto longTarget = raw(requestText(port(), "GET", "/" + std::string(kMaxHead + 10, 'p')));
  ASSERT_TRUE(longTarget);
  EXPECT_EQ(longTarget->status, 431);
}

// The state document's limit: a document of exactly 1 MiB is stored whole;
// one byte more is refused, whatever the first MiB holds, with the length
// named, by Content-Length and through chunks alike; and the connection
// that sent it answers its next request.
TEST_F(HostileInput, StateDocumentsOverOneMebibyteAreRefusedWhole) {
  const std::string whole = R"({"at":"the limit"})" + std::string(kMaxBody - 18, ' ');
  ASSERT_EQ(whole.size(), kMaxBody);
  store(whole);
  EXPECT_TRUE(stored() == whole) << stored().size() << " bytes stored";

  const std::string refusal = "state payload longer than 1048576 bytes\n";
  // One value, then white space past the limit.
  const std::string padded = R"({"padded":true})" + std::string(kMaxBody, ' ');
  auto refused = request(port(), "PUT", "/api/local-state", padded);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, refusal);
  // Not one value within the first MiB either: the length is what counts.
  const std::string cutObject = "{\"a\":\"" + std::string(kMaxBody, 'a') + "\"}";
  EXPECT_EQ(request(port(), "PUT", "/api/local-state", cutObject).body, refusal);
  EXPECT_TRUE(stored() == whole) << stored().size() << " bytes stored";

  Connection c{port()};
  const std::string doc = R"({"chunked":1})";
  auto reply = c.exchange("PUT /api/local-state HTTP/1.1\r\n" + hostLine() +
                          "Transfer-Encoding: chunked\r\n\r\n" +
                          inChunks(doc + std::string(kMaxBody + 1 - doc.size(), '\n')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, refusal);
  auto next = c.exchange(requestText(port(), "GET", "/api/local-state"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->body == whole) << next->body.size() << " bytes";
}

TEST_F(HostileInput, OldAndPipelinedRequestsAreAnsweredInOrder) {
  auto old = raw("GET /api/info HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
  EXPECT_TRUE(old->head.starts_with("HTTP/1.0 ") || old->closes) << old->head;

  Connection c{port()};
  const std::string doc = R"({"pipelined":[1,2,3]})";
  ASSERT_TRUE(c.send(requestText(port(), "GET", "/api/info") +
                     requestText(port(), "PUT", "/api/local-state", doc) +
                     requestText(port(), "GET", "/api/local-state") +
                     requestText(port(), "GET", "/nothing") + requestText(port(), "HEAD", "/")));
  const std::vector<int> statuses{200, 200, 200, 404, 200};
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    auto reply = c.receive(20s, i == 4);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->status, statuses[i]) << "reply " << i;
    replies.push_back(*reply);
  }
  EXPECT_EQ(replies[1].body, R"({"ok":true})");
  EXPECT_EQ(replies[2].body, doc);
  EXPECT_NE(replies[4].head.find("Content-Length: " + std::to_string(page_.size())),
            std::string::npos);
  // Nothing follows the HEAD reply: the next request's answer comes next.
  auto after = c.exchange(requestText(port(), "GET", "/api/info"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_TRUE(after->body.starts_with("{\"arch\""));
}

TEST_F(HostileInput, ForeignHostsAndCrossSiteWritesAreRefused) {
  store(R"({"before":"attack"})");
  struct Case {
    std::string name;
    std::string method, target, headers;
    std::string want;  // the refusal's text
  };
  const std::vector<Case> cases = {
      {"rebinding name reads the state", "GET", "/api/local-state", "Host: evil.test\r\n",
       "host not allowed"},
      {"rebinding name with a port", "PUT", "/api/local-state", "Host: evil.test:8080\r\n",
       "host not allowed"},
      {"loopback prefix", "GET", "/", "Host: 127.0.0.1.evil.test\r\n", "host not allowed"},
      {"localhost prefix", "POST", "/api/quit", "Host: localhost.evil.test\r\n",
       "host not allowed"},
      {"absolute-form with a foreign host", "GET", "http://evil.test/api/local-state",
       "Host: evil.test\r\n", "host not allowed"},
      {"cross-site quit", "POST", "/api/quit", "Host: 127.0.0.1\r\nOrigin: https://evil.test\r\n",
       "cross-origin request refused"},
      {"cross-site PUT by Sec-Fetch-Site", "PUT", "/api/local-state",
       "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", "cross-origin request refused"},
      {"same-site other port", "PUT", "/api/local-state",
       "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:1\r\nSec-Fetch-Site: same-site\r\n",
       "cross-origin request refused"},
      {"opaque origin", "POST", "/api/quit", "Host: 127.0.0.1\r\nOrigin: null\r\n",
       "cross-origin request refused"},
      {"relay from another site", "POST", "/api/newsletter/subscribe",
       "Host: 127.0.0.1\r\nOrigin: https://evil.test\r\n", "cross-origin request refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.method == "GET" ? "" : R"({"attacker":true})";
    std::string text =
        c.method + " " + c.target + " HTTP/1.1\r\n" + c.headers + "Connection: close\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    auto reply = raw(text + "\r\n" + body);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      continue;
    }
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, c.want + "\n");
  }
  EXPECT_EQ(stored(), R"({"before":"attack"})");
}

// Requests no browser sends, where the guard and the rest of the host could
// disagree on which host or origin a request comes with: a second Host or
// Origin field, and an absolute-form target, whose authority stands for the
// host.
TEST_F(HostileInput, AmbiguousHostsAndOriginsAreRefused) {
  store(R"({"before":"ambiguity"})");
  const std::vector<std::string> cases = {
      "GET /api/local-state HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.test\r\n",
      "GET http://evil.test/api/local-state HTTP/1.1\r\nHost: 127.0.0.1\r\n",
      "PUT /api/local-state HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
      "Origin: https://evil.test\r\nContent-Length: 2\r\n",
  };
  for (const auto& head : cases) {
    SCOPED_TRACE(head);
    const std::string body = head.starts_with("PUT") ? "{}" : "";
    auto reply = raw(head + "Connection: close\r\n\r\n" + body);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      continue;
    }
    EXPECT_TRUE(reply->status == 400 || reply->status == 403) << reply->status;
  }
  EXPECT_EQ(stored(), R"({"before":"ambiguity"})");
}

TEST_F(HostileInput, ConnectionsThatStopHalfwayLeaveTheStateAlone) {
  store(R"({"whole":true})");
  for (const std::string cut : {"PUT /api/local-state HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                "PUT /api/local-state HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Length: 100\r\n\r\n{\"half\":",
                                "PUT /api/local-state HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"half\":"}) {
    SCOPED_TRACE(cut);
    Connection c{port()};
    EXPECT_TRUE(c.send(cut));
    c.close();
  }
  // A later request on a fresh connection sees the whole old document.
  EXPECT_EQ(stored(), R"({"whole":true})");
}

}  // namespace
}  // namespace ovela::test

namespace ovela::test {
namespace {

// A host that runs out of descriptors stops accepting for a while and takes
// up again once connections go away; it never ends or stops serving.
TEST(Exhaustion, AHostOutOfDescriptorsServesAgainOnceTheyAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized build has UndefinedBehaviorSanitizer too, whose vptr check
  // probes memory through a pipe: in a process without a free descriptor it
  // reports every virtual call it has not seen before, and halts.
  GTEST_SKIP() << "the sanitizers cannot run out of descriptors";
#endif
  ASSERT_GE(raiseDescriptorLimit(512), 256);
  HostProcess host;
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  constexpr rlim_t kHostLimit = 48;
  const rlimit limit{kHostLimit, kHostLimit};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<Connection>> hogs;
  for (rlim_t i = 0; i < 2 * kHostLimit; ++i)
    hogs.push_back(std::make_unique<Connection>(host.port()));
  // Each of these holds a descriptor of the host once accepted; the rest wait
  // in the listen queue.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (openDescriptors(host.pid()) < static_cast<int>(kHostLimit) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(openDescriptors(host.pid()), static_cast<int>(kHostLimit));
  // Out of descriptors for a while: the host says so once, not at each retry.
  std::this_thread::sleep_for(1s);
  auto lines = [&](std::string_view text) {
    const std::string all = host.stderrText();
    long count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(lines("Accept error"), 1) << host.stderrText();
  hogs.clear();

  auto info = request(host.port(), "GET", "/api/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_GE(lines("accepting again"), 1) << host.stderrText();
  EXPECT_FALSE(host.waitExit(0ms).has_value()) << host.stderrText();
}

}  // namespace
}  // namespace ovela::test
