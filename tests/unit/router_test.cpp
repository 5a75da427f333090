/*
 * Builds requests in memory, passes them straight to a Router's route() and checks the Outcome
 * that comes back, with no socket involved. Two fixtures share the pattern: each opens a store on
 * a temporary configuration, makes a router over it and offers call(), which unwraps an immediate
 * Reply. The second also owns an event hub, a reminder service and the io_context they work on, so
 * its tests must run that context with settle() before they look at what a request changed.
 * Streams come back as a Deferred whose start function the test posts to the context itself. Most
 * tests go through a table of cases and then check that refused requests left the earlier state
 * alone.
 */
#include "app/router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <functional>
#include <vector>

#include "app/autostart_route.h"
#include "base/json_writer.h"
#include "fake_reply_stream.h"
#include "pages/event_hub.h"
#include "pages/page_events.h"
#include "platform/platform.h"
#include "reminders/reminder_service.h"
#include "temp_config.h"

namespace ovela {
namespace {

constexpr char kPageBytes[] = "<!DOCTYPE html><title>page</title>";

// Fixture for the routes that need no reminders: the handler is made without ReminderRoutes, and
// its quit trigger only counts calls, so a test can see whether and when it ran.
class RouterTest : public test::TempConfig {
 protected:
  void SetUp() override {
    TempConfig::SetUp();
    store_ = std::move(newLocalStore(env()).value());
    // The span leaves out the array's terminating NUL: the text has 34 characters and the array 35
    // bytes, so sizeof minus 1 gives 34. With the NUL included, the page comparisons would see one
    // byte too many.
    router_ = newHandler(
                  *store_, [this] { ++triggered_; },
                  std::span<const char>{kPageBytes, sizeof kPageBytes - 1})
                  .value();
  }

  // Routes one request and expects an immediate Reply. A request has no Host or other field unless
  // the test passes one. ASSERT macros cannot be used in a function that returns a value, so
  // another kind of outcome is recorded as a failure and an empty Reply is returned for the test
  // to go on with.
  Reply call(std::string_view method, std::string_view target, std::string body = {},
             std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {}) {
    Request request;
    request.head.method_string(method);
    request.head.target(target);
    for (const auto& [name, value] : fields) request.head.set(name, value);
    request.body = std::move(body);
    Outcome outcome = router_->route(request);
    EXPECT_TRUE(std::holds_alternative<Reply>(outcome)) << method << " " << target;
    return std::holds_alternative<Reply>(outcome) ? std::move(std::get<Reply>(outcome)) : Reply{};
  }

  // Declared before the router, which was made from it, so that it is destroyed after the router.
  std::unique_ptr<localStore> store_;
  std::optional<Router> router_;
  int triggered_ = 0;
};

// Covers the choice of route by method and path. The root answers every method tried here and
// ignores the query, while the API paths want the exact method, case included, and the exact path,
// so a trailing slash is a 404. The path is matched after decoding: /api%2finfo becomes /api/info
// and gets the info record, but /%zz cannot be decoded and is a 400. A Reply to HEAD carries the
// same body as one to GET.
TEST_F(RouterTest, RoutesByMethodAndExactPath) {
  struct Case {
    std::string_view method, target;
    http::status status;
    std::string body;
    std::string_view contentType;
  };
  const std::string page = kPageBytes;
  const Case cases[] = {
      {"GET", "/", http::status::ok, page, "text/html; charset=utf-8"},
      {"POST", "/", http::status::ok, page, "text/html; charset=utf-8"},
      {"PUT", "/?lang=fr", http::status::ok, page, "text/html; charset=utf-8"},
      {"HEAD", "/", http::status::ok, page, "text/html; charset=utf-8"},
      {"GET", "/api/info", http::status::ok, infoRecord(), "application/json"},
      {"HEAD", "/api/info", http::status::ok, infoRecord(), "application/json"},
      {"GET", "/api/local-state", http::status::ok, "{}", "application/json"},
      {"POST", "/api/info", http::status::not_found, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"GET", "/api/quit", http::status::not_found, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"DELETE", "/api/local-state", http::status::not_found, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"get", "/api/info", http::status::not_found, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"GET", "/api/info/", http::status::not_found, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"GET", "/favicon.ico", http::status::not_found, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"GET", "/index.html/", http::status::not_found, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"GET", "/.well-known/x", http::status::not_found, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"GET", "/...", http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/api%2finfo", http::status::ok, infoRecord(), "application/json"},
      // Bytes that browsers send unescaped in queries and paths.
      {"GET", "/?x=a|b{c}^`", http::status::ok, page, "text/html; charset=utf-8"},
      {"GET", "/a|b", http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/caf\xc3\xa9", http::status::not_found, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"GET", "/%zz", http::status::bad_request, "malformed request target\n",
       "text/plain; charset=utf-8"},
      // An absolute-form target is read strictly: its host is the request's.
      {"GET", "http://evil|x/api/local-state", http::status::bad_request,
       "malformed request target\n", "text/plain; charset=utf-8"},
  };
  // The checks are EXPECTs under a trace naming the method and target, so one bad case does not
  // hide those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.method} + " " + std::string{c.target});
    Reply reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.bodyView(), c.body);
    EXPECT_EQ(reply.fields[http::field::content_type], c.contentType);
  }
  // Holds for the whole table, which includes a GET of the quit path: the wrong method must not
  // reach the trigger.
  EXPECT_EQ(triggered_, 0);
}

TEST_F(RouterTest, InfoRecordOfThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
  // The architecture and system names depend on the platform, so the full record is compared on
  // x86-64 Linux alone. The newline at its end is part of the record.
  EXPECT_EQ(infoRecord(),
            "{\"arch\":\"amd64\",\"desktop\":true,\"os\":\"linux\",\"version\":\"1.1\"}\n");
#endif
  EXPECT_EQ(jsonString("a<b>&\"\\\x01"), "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\u0001\"");
}

// A path that is not in its clean form is sent to the clean one with a temporary redirect, and a
// path ending in /index.html to its folder with a permanent, relative one. In /x/../../etc/passwd
// the first .. removes x and the second has nothing left to remove, giving /etc/passwd. A final
// slash survives in /api// but /api/info/. ends without one. The query is kept unless it is empty,
// an absolute target loses its scheme and host, and a raw bar is written as %7C in both path and
// query.
TEST_F(RouterTest, Redirects) {
  struct Case {
    std::string_view target;
    http::status status;
    std::string_view location;
  };
  const Case cases[] = {
      {"//api//info", http::status::temporary_redirect, "/api/info"},
      {"/a/../api/./info?x=1", http::status::temporary_redirect, "/api/info?x=1"},
      {"/%2e%2e/", http::status::temporary_redirect, "/"},
      {"/x/../../etc/passwd", http::status::temporary_redirect, "/etc/passwd"},
      {"/index.html", http::status::moved_permanently, "./"},
      {"/index.html?lang=fr", http::status::moved_permanently, "./?lang=fr"},
      {"/sub/index.html", http::status::moved_permanently, "./"},
      {"/index.html?", http::status::moved_permanently, "./"},
      {"//", http::status::temporary_redirect, "/"},
      {"/api/info/.", http::status::temporary_redirect, "/api/info"},
      {"/api/info/..", http::status::temporary_redirect, "/api"},
      {"/api//", http::status::temporary_redirect, "/api/"},
      {"/.", http::status::temporary_redirect, "/"},
      {"http://localhost//api/info", http::status::temporary_redirect, "/api/info"},
      {"/a/../b|c?q=|", http::status::temporary_redirect, "/b%7Cc?q=%7C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = call("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.fields[http::field::location], c.location);
  }
}

// The page goes out from a file that holds the head of its usual reply and
// then its bytes, so that the server sends both with one call, and that
// takes no write.
TEST_F(RouterTest, PageFileHoldsItsUsualHeadAndItsBytes) {
  Reply reply = call("GET", "/");
  const auto* page = std::get_if<StaticBody>(&reply.body);
  ASSERT_NE(page, nullptr);
  // The bytes are compared through pointer and length, since nothing in a StaticBody promises a
  // terminating NUL.
  EXPECT_EQ(std::string_view(page->bytes.data(), page->bytes.size()), kPageBytes);
#if defined(__linux__)
  ASSERT_GE(page->file, 0);
  std::string head;
  // The expected head is formatted from the same reply and body length, so the stored one must
  // match the usual one byte for byte.
  formatHead(head, 11, reply, page->bytes.size(), true);
  EXPECT_EQ(page->fileHead, head);
  // One byte more than expected is asked for, so that a file with something after the page gives a
  // longer content and fails the comparison instead of being cut to the right length.
  std::string content(head.size() + page->bytes.size() + 1, '\0');
  const ssize_t n = ::pread(page->file, content.data(), content.size(), 0);
  ASSERT_GE(n, 0);
  // Shrinks to what was read, which also makes a short file show up as a difference. The cast
  // needs the check above, as a negative count would turn into a huge size.
  content.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(content, head + kPageBytes);
  EXPECT_EQ(::pwrite(page->file, "x", 1, 0), -1) << "the file takes no write";
#endif
}

TEST_F(RouterTest, StateRoundTripAndRefusal) {
  // The space after the comma and the final newline matter: a store that parsed the document and
  // wrote it out anew would lose them, and the comparison after the GET would fail.
  const std::string document = "{\"lang\":\"fr\", \"eyeOn\":true}\n";
  Reply put = call("PUT", "/api/local-state", document);
  EXPECT_EQ(put.status, http::status::ok);
  EXPECT_EQ(put.bodyView(), "{\"ok\":true}");
  EXPECT_EQ(put.fields[http::field::content_type], "application/json");
  EXPECT_EQ(call("GET", "/api/local-state").bodyView(), document);

  Reply refused = call("PUT", "/api/local-state", "{not json");
  EXPECT_EQ(refused.status, http::status::bad_request);
  EXPECT_EQ(refused.bodyView(), "state payload must be valid JSON\n");
  EXPECT_EQ(refused.fields["X-Content-Type-Options"], "nosniff");
  // A refused document must leave the earlier one readable, not an empty or half-written state.
  EXPECT_EQ(call("GET", "/api/local-state").bodyView(), document);

  // The first MiB of a longer body is a number, but not the one sent.
  Request cut;
  // Built by hand because call() has no way to set bodyCut. That flag is what must cause the
  // refusal, since the digits alone would pass as JSON.
  cut.head.method(http::verb::put);
  cut.head.target("/api/local-state");
  cut.body = std::string(kMaxRequestBodyBytes, '7');
  cut.bodyCut = true;
  Reply tooLong = std::get<Reply>(router_->route(cut));
  EXPECT_EQ(tooLong.status, http::status::bad_request);
  EXPECT_EQ(tooLong.bodyView(), "state payload longer than 1048576 bytes\n");
  EXPECT_EQ(call("GET", "/api/local-state").bodyView(), document);
}

// Puts something other than a regular file where the state belongs and expects the system's error,
// with the path, in a 500. The missing file is not such a failure: it reads as an empty object in
// the routing table above.
TEST_F(RouterTest, LoadFailureIsA500WithTheReadError) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> plant;
    std::string body;
  };
  // The messages contain the full path, which differs from run to run, so the expected bodies are
  // put together here.
  const std::string file = stateFile().string();
  // The link's message is the text for ELOOP, which an open that refuses to follow links gives;
  // following it would read /dev/zero without end. A plain blocking open of the FIFO would wait
  // for a writer that never comes, so that case also shows that the load returns.
  const Case cases[] = {
      {"a folder", [](const fs::path& at) { fs::create_directory(at); },
       "read " + file + ": Is a directory\n"},
      {"a link", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       "open " + file + ": Too many levels of symbolic links\n"},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "read " + file + ": not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before planted. Removing a link takes the link and not its target, the
    // folder is empty and so can be removed, and a path with nothing there is no error.
    fs::remove(stateFile());
    c.plant(stateFile());
    Reply reply = call("GET", "/api/local-state");
    EXPECT_EQ(reply.status, http::status::internal_server_error);
    EXPECT_EQ(reply.bodyView(), c.body);
  }
}

// The router does not run the trigger itself. It hands it over in afterSent with a delay of 100
// ms, for whoever sends the reply to call later; the test plays that part.
TEST_F(RouterTest, QuitAnswersAndAsksForTheTriggerAfterItsReply) {
  Reply reply = call("POST", "/api/quit");
  EXPECT_EQ(reply.bodyView(), "{\"ok\":true}");
  ASSERT_TRUE(reply.afterSent.has_value());
  EXPECT_EQ(reply.afterSent->delay, std::chrono::milliseconds{100});
  EXPECT_EQ(triggered_, 0) << "the trigger waits for the reply";
  reply.afterSent->call();
  EXPECT_EQ(triggered_, 1);

  auto store = std::move(newLocalStore(env()).value());
  // With a null trigger there is nothing to hand over, so afterSent stays empty. The first three
  // bytes are page enough, as the page is not asked for.
  Router withoutTrigger = newHandler(*store, nullptr, std::span<const char>{kPageBytes, 3}).value();
  Request request;
  request.head.method_string("POST");
  request.head.target("/api/quit");
  Outcome outcome = withoutTrigger.route(request);
  EXPECT_FALSE(std::get<Reply>(outcome).afterSent.has_value());
}

// Both requests would succeed without their foreign fields, so the refusal comes from those alone.
// The first has a host name that is not allowed; the second has an allowed host but is marked as
// cross-site by the browser.
TEST_F(RouterTest, ForeignRequestsAreRefusedBeforeAnyRoute) {
  Reply rebound = call("PUT", "/api/local-state", "{}", {{"Host", "rebind.example:8080"}});
  EXPECT_EQ(rebound.status, http::status::forbidden);
  EXPECT_EQ(rebound.bodyView(), "host not allowed\n");
  Reply cross =
      call("POST", "/api/quit", {}, {{"Host", "127.0.0.1:1"}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.bodyView(), "cross-origin request refused\n");
  // The body alone would not prove that the quit was held back: a trigger in afterSent would still
  // run once the refusal was sent.
  EXPECT_FALSE(cross.afterSent.has_value());
  // The refused PUT had a valid document, so a file here would mean that it reached the store.
  EXPECT_FALSE(std::filesystem::exists(stateFile()));
}

// DELETE is a method the relays do not take, so they answer at once. The 405, where other paths
// give a 404 for a wrong method, shows that the path was recognized.
TEST_F(RouterTest, RelayPathsAreTheRelays) {
  for (std::string_view path :
       {"/api/newsletter/subscribe", "/api/newsletter/unsubscribe-request", "/api/ovela-news"}) {
    Request request;
    request.head.method_string("DELETE");
    request.head.target(path);
    Outcome outcome = router_->route(request);
    // Looks at the outcome without throwing, so that a path answered in another way is reported by
    // name and the loop goes on.
    const auto* reply = std::get_if<Reply>(&outcome);
    if (!reply) {
      ADD_FAILURE() << path << ": not answered at once";
      continue;
    }
    EXPECT_EQ(reply->status, http::status::method_not_allowed) << path;
  }
}

// The reminders' routes, with a hub and a service on a context of the test.
class ReminderRoutesTest : public test::TempConfig {
 protected:
  void SetUp() override {
    TempConfig::SetUp();
    store_ = std::move(newLocalStore(env()).value());
    // The routes work on the fixture's own hub and service, which lets a test compare a reply with
    // the state behind it.
    router_ = newHandler(*store_, nullptr, std::span<const char>{kPageBytes, 3},
                         ReminderRoutes{hub_, service_, folder().string()})
                  .value();
  }

  // Returns the raw outcome, for tests that expect a Deferred. Host is set first and set()
  // replaces a field of the same name, so a test can still pass its own.
  Outcome route(std::string_view method, std::string_view target, std::string body = {},
                std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {}) {
    Request request;
    request.head.method_string(method);
    request.head.target(target);
    request.head.set(http::field::host, "127.0.0.1:8080");
    for (const auto& [name, value] : fields) request.head.set(name, value);
    request.body = std::move(body);
    return router_->route(request);
  }

  Reply call(std::string_view method, std::string_view target, std::string body = {},
             std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {}) {
    Outcome outcome = route(method, target, std::move(body), fields);
    EXPECT_TRUE(std::holds_alternative<Reply>(outcome)) << method << " " << target;
    return std::holds_alternative<Reply>(outcome) ? std::move(std::get<Reply>(outcome)) : Reply{};
  }

  // A document with one moment, its time written as the plain tick count of WallTime. The count is
  // whole, so the time read back can be compared for equality.
  std::string document(WallTime at) {
    return "{\"moments\":[{\"kind\":\"nap\",\"at\":" +
           std::to_string(at.time_since_epoch().count()) +
           ",\"title\":\"Nap over\",\"body\":\"\"}]}";
  }

  // Runs the handlers that are ready and returns without waiting for later ones, such as a timer
  // an hour ahead. The restart is needed because a context that ran out of work stays stopped, and
  // a later poll would then run nothing.
  void settle() {
    io_.restart();
    io_.poll();
  }

  // The order of these members matters: the page events take the hub, and the service takes the
  // context and the page events, so each must exist before the next. Destruction goes the other
  // way, with the context last.
  boost::asio::io_context io_{1};
  EventHub hub_;
  PageEvents pages_{hub_};
  ReminderService service_{io_, pages_, nullptr, nullptr};
  std::unique_ptr<localStore> store_;
  std::optional<Router> router_;
};

TEST_F(ReminderRoutesTest, ADocumentIsTakenWholeOrRefusedKeepingTheOld) {
  // An hour ahead lies well within the accepted span, and it is far enough away that the alarm
  // does not fire during the test.
  const WallTime at = wallNow() + std::chrono::hours{1};
  Reply put = call("PUT", "/api/reminders", document(at));
  EXPECT_EQ(put.status, http::status::ok);
  EXPECT_EQ(put.bodyView(), "{\"ok\":true}");
  settle();
  EXPECT_EQ(service_.nextAlarm(), at);

  struct Case {
    std::string body, want;
  };
  // 49 hours is just past the limit of two days. The oversized text also has a comma before its
  // closing brace, which is not valid JSON, so the answer about its size shows that the length is
  // checked before parsing.
  const Case refusals[] = {
      {document(wallNow() + std::chrono::hours{49}),
       "moments[0].at: not within a day before and two days after now\n"},
      {"{\"moments\":[]," + std::string(kMaxReminderDocumentBytes, ' ') + "}",
       "reminders document too large\n"},
      {"", "reminders document must be valid JSON: incomplete JSON\n"},
  };
  for (const auto& c : refusals) {
    Reply refused = call("PUT", "/api/reminders", c.body);
    EXPECT_EQ(refused.status, http::status::bad_request);
    EXPECT_EQ(refused.bodyView(), c.want);
    settle();
    EXPECT_EQ(service_.nextAlarm(), at) << "the moments already set stay";
  }

  // Only Origin marks this request as foreign. Its body is valid and would clear the moments, so
  // the alarm that remains shows that it was not applied.
  Reply cross =
      call("PUT", "/api/reminders", "{\"moments\":[]}", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, http::status::forbidden);
  EXPECT_EQ(cross.bodyView(), "cross-origin request refused\n");
  settle();
  EXPECT_EQ(service_.nextAlarm(), at);

  // An empty list is a valid document and the way to take all moments back.
  EXPECT_EQ(call("PUT", "/api/reminders", "{\"moments\":[]}").status, http::status::ok);
  settle();
  EXPECT_FALSE(service_.nextAlarm());
}

// A document taken is kept as sent, for the next host; one refused is not.
// GET tells a page that takes over what the host holds.
TEST_F(ReminderRoutesTest, TheMomentsAreKeptAndToldBack) {
  const WallTime at = wallNow() + std::chrono::hours{1};
  const std::string sent = document(at);
  ASSERT_EQ(call("PUT", "/api/reminders", sent).status, http::status::ok);
  const auto kept = folder() / "reminders.json";
  EXPECT_EQ(readAll(kept), sent);
  // The kept file is for its owner alone, mode 0600. The mask leaves out special bits such as
  // setuid.
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(call("PUT", "/api/reminders", "{\"moments\":1}").status, http::status::bad_request);
  EXPECT_EQ(readAll(kept), sent);

  settle();
  Reply held = call("GET", "/api/reminders", {}, {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(held.status, http::status::ok);
  EXPECT_EQ(held.fields[http::field::content_type], "application/json");
  // The answer is made from kind and time only; the title and body sent with the moment are in the
  // file but not told back.
  EXPECT_EQ(held.bodyView(), "{\"moments\":[{\"kind\":\"nap\",\"at\":" +
                                 std::to_string(at.time_since_epoch().count()) + "}]}");
  Reply cross = call("GET", "/api/reminders", {},
                     {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}});
  EXPECT_EQ(cross.status, http::status::forbidden);
}

TEST_F(ReminderRoutesTest, EventsAreAStreamForThisSiteOnly) {
  Outcome opened = route("GET", "/api/events", {}, {{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(std::holds_alternative<Deferred>(opened));
  auto page = std::make_shared<test::FakeReplyStream>(io_.get_executor());
  // Routing only returns the start function. It is posted so that it runs on the context, as the
  // hub's other work does, and settle() then lets it write the greeting.
  boost::asio::post(io_, [start = std::get<Deferred>(opened).start, page] { start(page); });
  settle();
  EXPECT_TRUE(page->body.starts_with("event: hello\ndata: {\"stream\":\"s1\",\"live\":true,"))
      << page->body;

  // Either field is enough to refuse the stream, and the refusal is an immediate Reply, so no
  // stream is opened first.
  for (auto field : {std::pair<std::string_view, std::string_view>{"Sec-Fetch-Site", "cross-site"},
                     {"Origin", "http://evil.example"}}) {
    Reply refused = call("GET", "/api/events", {}, {field});
    EXPECT_EQ(refused.status, http::status::forbidden) << field.first;
    EXPECT_EQ(refused.bodyView(), "cross-origin request refused\n");
  }
  EXPECT_EQ(call("HEAD", "/api/events").fields[http::field::content_type], "text/event-stream");
  EXPECT_EQ(call("POST", "/api/events").status, http::status::not_found);
  // Still the one page from the start: neither the refused requests nor the HEAD joined the hub.
  EXPECT_EQ(hub_.connected(), 1u);
}

TEST_F(ReminderRoutesTest, PresenceIsTakenForAKnownStream) {
  auto page = std::make_shared<test::FakeReplyStream>(io_.get_executor());
  boost::asio::post(
      io_, [start = std::get<Deferred>(route("GET", "/api/events")).start, page] { start(page); });
  settle();
  Reply ok = call("POST", "/api/presence", "{\"stream\":\"s1\",\"front\":true}");
  EXPECT_EQ(ok.status, http::status::ok);
  EXPECT_EQ(ok.bodyView(), "{\"ok\":true}");
  EXPECT_TRUE(hub_.anyInFront());

  struct Case {
    std::string body, want;
  };
  // The reports that carry a valid front value say false, so one taken by mistake for s1 would
  // undo the presence set above. The last is a complete report followed by 1024 spaces, so its
  // length is its only fault.
  const Case refusals[] = {
      {"{\"stream\":\"s2\",\"front\":false}", "stream: no such event stream\n"},
      {"{\"stream\":\"s1\"}", "front: missing\n"},
      {"{\"stream\":\"s1\",\"front\":0}", "front: must be true or false\n"},
      {"{\"stream\":1,\"front\":false}", "stream: must be a string\n"},
      {"{\"stream\":\"s1\",\"front\":false,\"at\":1}", "at: unknown member\n"},
      {"[]", "presence report must be an object\n"},
      {"{\"stream\":\"s1\",\"front\":false}" + std::string(1024, ' '),
       "presence report too large\n"},
  };
  for (const auto& c : refusals) {
    Reply refused = call("POST", "/api/presence", c.body);
    EXPECT_EQ(refused.status, http::status::bad_request) << c.body;
    EXPECT_EQ(refused.bodyView(), c.want) << c.body;
  }
  // A request from the same site but another origin is refused just like a cross-site one.
  Reply cross = call("POST", "/api/presence", "{\"stream\":\"s1\",\"front\":false}",
                     {{"Sec-Fetch-Site", "same-site"}});
  EXPECT_EQ(cross.status, http::status::forbidden);
  EXPECT_TRUE(hub_.anyInFront()) << "nothing refused changed the presence";
}

// With two streams open the newest, s2, is live. The request moves that to s1, and the refusals
// then try to move it back.
TEST_F(ReminderRoutesTest, ALiveRequestNamesAKnownStream) {
  std::vector<std::shared_ptr<test::FakeReplyStream>> pages;
  for (int i = 0; i < 2; ++i) {
    auto page = std::make_shared<test::FakeReplyStream>(io_.get_executor());
    // The handlers run in the order they were posted, so the first page becomes s1 and the second
    // s2.
    boost::asio::post(io_, [start = std::get<Deferred>(route("GET", "/api/events")).start, page] {
      start(page);
    });
    pages.push_back(page);
  }
  settle();
  ASSERT_EQ(hub_.live(), "s2");
  Reply ok = call("POST", "/api/live", "{\"stream\":\"s1\"}");
  EXPECT_EQ(ok.status, http::status::ok);
  EXPECT_EQ(ok.bodyView(), "{\"ok\":true}");
  EXPECT_EQ(hub_.live(), "s1");

  struct Case {
    std::string body, want;
  };
  // Several of these name s2, a known stream that is no longer live, so taking one by mistake
  // would change hub_.live(). A member given twice is refused, not settled by the first or last
  // value.
  const Case refusals[] = {
      {"{\"stream\":\"s3\"}", "stream: no such event stream\n"},
      {"{\"stream\":\"\"}", "stream: no such event stream\n"},
      {"{}", "stream: missing\n"},
      {"{\"stream\":2}", "stream: must be a string\n"},
      {"{\"stream\":\"s2\",\"front\":true}", "front: unknown member\n"},
      {"{\"stream\":\"s2\",\"stream\":\"s1\"}", "stream: given twice\n"},
      {"\"s2\"", "live request must be an object\n"},
      {"", "live request must be valid JSON: incomplete JSON\n"},
      {"{\"stream\":\"s2\"}" + std::string(1024, ' '), "live request too large\n"},
  };
  for (const auto& c : refusals) {
    Reply refused = call("POST", "/api/live", c.body);
    EXPECT_EQ(refused.status, http::status::bad_request) << c.body;
    EXPECT_EQ(refused.bodyView(), c.want) << c.body;
  }
  for (auto field : {std::pair<std::string_view, std::string_view>{"Sec-Fetch-Site", "cross-site"},
                     {"Origin", "http://evil.example"}}) {
    Reply cross = call("POST", "/api/live", "{\"stream\":\"s2\"}", {field});
    EXPECT_EQ(cross.status, http::status::forbidden) << field.first;
  }
  EXPECT_EQ(call("GET", "/api/live").status, http::status::not_found);
  EXPECT_EQ(hub_.live(), "s1") << "nothing refused changed the live page";
}

// This fixture's handler was made without ReminderRoutes, so the same paths are plain 404s under
// each method tried, not errors from a service that is absent.
TEST_F(RouterTest, WithoutTheRemindersTheirPathsAreNotFound) {
  for (std::string_view target : {"/api/events", "/api/reminders", "/api/presence", "/api/live"}) {
    EXPECT_EQ(call("GET", target).status, http::status::not_found) << target;
    EXPECT_EQ(call("PUT", target, "{}").status, http::status::not_found) << target;
    EXPECT_EQ(call("POST", target, "{}").status, http::status::not_found) << target;
  }
}

// The login start's routes use the process's configuration folder.
TEST_F(RouterTest, AutostartRoutesShowAndChangeTheEntry) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned. An
  // unset variable stays distinct from an empty one, so that it can be put back exactly.
  const std::optional<std::string> before =
      saved ? std::optional<std::string>{saved} : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  const auto entry = root_ / "autostart" / "example.norvex.Ovela.desktop";
  // The body is printed when the status is wrong, because an error reply says there what failed.
  const auto expect = [&](const Reply& reply, http::status status, std::string_view body) {
    EXPECT_EQ(reply.status, status) << reply.bodyView();
    EXPECT_EQ(reply.bodyView(), body);
  };
  expect(call("GET", "/api/autostart"), http::status::ok, R"({"enabled":false})");
  const Reply on = call("PUT", "/api/autostart", R"({"enabled":true})");
  expect(on, http::status::ok, R"({"enabled":true})");
  EXPECT_EQ(on.fields[http::field::content_type], "application/json");
  EXPECT_TRUE(std::filesystem::is_regular_file(entry));
  expect(call("GET", "/api/autostart"), http::status::ok, R"({"enabled":true})");

  const std::string refusal = std::string{kAutostartBodyMessage} + "\n";
  // The body must be one object with the single member enabled, spelled in lower case, whose value
  // is true or false. Numbers, strings, extra or repeated members and text after the object are
  // all refused with the same message.
  for (std::string body :
       {"", "{}", "true", R"({"enabled":1})", R"({"enabled":"false"})",
        R"({"enabled":false,"x":1})", R"({"Enabled":false})", R"({"enabled":falsey})",
        R"({"enabled":false}x)", R"([false])", R"({"enabled":true,"enabled":false})"}) {
    expect(call("PUT", "/api/autostart", body), http::status::bad_request, refusal);
  }
  // Switching off is what would delete the entry, so its presence afterwards shows that neither
  // this request nor the bad bodies took effect.
  const Reply cross = call("PUT", "/api/autostart", R"({"enabled":false})",
                           {{"Host", "127.0.0.1:1"}, {"Sec-Fetch-Site", "cross-site"}});
  expect(cross, http::status::forbidden, "cross-origin request refused\n");
  EXPECT_TRUE(std::filesystem::exists(entry)) << "refused requests change nothing";

  // White space around and within the object is allowed; the strictness above concerns its content
  // only.
  expect(call("PUT", "/api/autostart", " {\n \"enabled\" : false } "), http::status::ok,
         R"({"enabled":false})");
  EXPECT_FALSE(std::filesystem::exists(entry));

  // The folder is empty once the entry is gone, so a plain remove is enough. With a file in its
  // place, creating the entry fails with ENOTDIR, which must reach the reply as a 500, while a GET
  // still reports the start as off.
  std::filesystem::remove(root_ / "autostart");
  writeAll(root_ / "autostart", "a file where the folder belongs");
  const Reply failed = call("PUT", "/api/autostart", R"({"enabled":true})");
  EXPECT_EQ(failed.status, http::status::internal_server_error);
  EXPECT_TRUE(failed.bodyView().ends_with(": Not a directory\n")) << failed.bodyView();
  expect(call("GET", "/api/autostart"), http::status::ok, R"({"enabled":false})");

  // The environment belongs to the whole process, so later tests would otherwise see this one's
  // folder. The checks above are EXPECTs, so a failed one does not skip this step.
  if (before) {
    ::setenv("XDG_CONFIG_HOME", before->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace ovela
