/*
 * Checks, without a server or a socket, which requests a loopback HTTP server answers.
 * isAllowedHost judges the bare text of a Host value, and refuseForeignRequest judges a whole
 * request head. Each test walks a table whose rows do not depend on one another, so a row can be
 * added or moved freely. Small helpers build the heads: a plain one, one with a repeated field,
 * and one with another request target. A refusal comes back as an optional reply, and an empty
 * optional means the request may be served.
 */
#include "server/request_guard.h"

#include <gtest/gtest.h>

namespace ovela {
namespace {

TEST(RequestGuard, AllowedHosts) {
  struct Case {
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost:1", true},
      {"app.localhost", true},
      {"a.b.localhost:9", true},
      {"127.0.0.1", true},
      {"127.0.0.1:43127", true},
      {"127.255.255.254:1", true},
      {"127.1.2.3", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]:8080", true},
      // Literals that reach a loopback listener but that browsers do not
      // treat as loopback: they send no Fetch Metadata there.
      {"0.0.0.0", false},
      {"0.0.0.0:43127", false},
      {"[::]:43127", false},
      {"[::ffff:7f00:1]:43127", false},
      {"[::ffff:127.0.0.1]", false},
      {"[::ffff:0.0.0.0]:43127", false},
      {"[::127.0.0.1]", false},
      {"[fe80::1]", false},
      {"10.1.2.3:80", false},
      {"192.168.1.2", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"[v1.x]:80", false},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {".localhost", false},
      {"notlocalhost", false},
      {"127.0.0.1.nip.io", false},
      {"user@localhost", false},
      {"::1", false},
      {"[v1.x]", false},
      {"localhost:80:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedHost(c.host), c.allowed) << c.host;
}

// Builds a request head from a method and a list of fields. It adds no Host by itself, which the
// rows without one rely on.
http::request_header<> head(
    std::string_view method,
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  http::request_header<> h;
  h.method_string(method);
  // An API path, so that rows are judged as API requests unless withTarget changes it.
  h.target("/api/quit");
  // set replaces an earlier field of the same name, so a name listed twice here would keep only
  // its last value; twoOf is for repeated fields.
  for (const auto& [name, value] : fields) h.set(name, value);
  return h;
}

// A head that carries the same field twice, in the order given.
http::request_header<> twoOf(std::string_view method, std::string_view name, std::string_view first,
                             std::string_view second) {
  http::request_header<> h = head(method, {});
  // A valid Host lets the repeated field alone decide the outcome. It is left out when Host is the
  // repeated field, as there would then be three. The comparison is case-sensitive, so callers
  // must write "Host" exactly.
  if (name != "Host") h.set(http::field::host, "127.0.0.1");
  // insert, unlike set, keeps the fields already there with that name.
  h.insert(name, first);
  h.insert(name, second);
  return h;
}

// Takes the head by value, so the caller's copy keeps its target. With an absolute-form target the
// host named there is the one judged, not the Host field: a local Host does not help a foreign
// target, and a foreign Host does not spoil a local one.
http::request_header<> withTarget(http::request_header<> h, std::string_view target) {
  h.target(target);
  return h;
}

TEST(RequestGuard, Refusals) {
  struct Case {
    std::string_view name;
    http::request_header<> head;
    // Also picks the status expected below, by its first words.
    std::string_view refusal;  // empty: served
  };
  // Many rows differ from a neighbour in one thing, which shows what decides. The same cross-site
  // no-cors GET is refused for the API path and served for "/?lang=de"; a foreign Origin without
  // fetch metadata stops a POST but not a GET.
  const Case cases[] = {
      {"no headers", head("POST", {}), ""},
      {"plain local post", head("POST", {{"Host", "127.0.0.1:5000"}}), ""},
      {"rebound name", head("GET", {{"Host", "attacker.example:5000"}}), "host not allowed"},
      {"same origin",
       head("POST", {{"Host", "127.0.0.1:5000"},
                     {"Origin", "http://127.0.0.1:5000"},
                     {"Sec-Fetch-Site", "same-origin"}}),
       ""},
      {"typed in the address bar",
       head("POST", {{"Host", "127.0.0.1:5000"}, {"Sec-Fetch-Site", "none"}}), ""},
      {"cross site", head("POST", {{"Host", "127.0.0.1:5000"}, {"Sec-Fetch-Site", "cross-site"}}),
       "cross-origin request refused"},
      {"another local port is same-site",
       head("PUT", {{"Host", "127.0.0.1:5000"}, {"Sec-Fetch-Site", "same-site"}}),
       "cross-origin request refused"},
      {"foreign origin",
       head("POST", {{"Host", "127.0.0.1:5000"}, {"Origin", "https://evil.example"}}),
       "cross-origin request refused"},
      {"other port",
       head("POST", {{"Host", "127.0.0.1:5000"}, {"Origin", "http://127.0.0.1:5001"}}),
       "cross-origin request refused"},
      {"opaque origin", head("POST", {{"Host", "127.0.0.1:5000"}, {"Origin", "null"}}),
       "cross-origin request refused"},
      {"origin without host", head("POST", {{"Origin", "http://127.0.0.1:5000"}}),
       "cross-origin request refused"},
      {"default port", head("POST", {{"Host", "localhost"}, {"Origin", "http://LOCALHOST:80"}}),
       ""},
      {"a link from another site is followed",
       head("GET", {{"Host", "127.0.0.1:5000"},
                    {"Sec-Fetch-Site", "cross-site"},
                    {"Sec-Fetch-Mode", "navigate"}}),
       ""},
      {"an image on another site",
       head("GET", {{"Host", "127.0.0.1:5000"},
                    {"Sec-Fetch-Site", "cross-site"},
                    {"Sec-Fetch-Mode", "no-cors"}}),
       "cross-origin request refused"},
      {"a fetch from another site",
       head("GET", {{"Host", "127.0.0.1:5000"},
                    {"Origin", "https://evil.example"},
                    {"Sec-Fetch-Site", "cross-site"},
                    {"Sec-Fetch-Mode", "cors"}}),
       "cross-origin request refused"},
      {"a fetch from another local port",
       head("GET", {{"Host", "127.0.0.1:5000"},
                    {"Sec-Fetch-Site", "same-site"},
                    {"Sec-Fetch-Mode", "cors"}}),
       "cross-origin request refused"},
      {"a form posted from another site",
       head("POST", {{"Host", "127.0.0.1:5000"},
                     {"Sec-Fetch-Site", "cross-site"},
                     {"Sec-Fetch-Mode", "navigate"}}),
       "cross-origin request refused"},
      {"two Sec-Fetch-Mode fields",
       [] {
         // Built by hand because head would keep one Sec-Fetch-Mode. The first value, "navigate",
         // would be served on its own, as in the link row above, so this row fails if only the
         // first field is read.
         auto h = head("GET", {{"Host", "127.0.0.1:5000"}, {"Sec-Fetch-Site", "cross-site"}});
         h.insert("Sec-Fetch-Mode", "navigate");
         h.insert("Sec-Fetch-Mode", "no-cors");
         return h;
       }(),
       "cross-origin request refused"},
      {"the page may be embedded by another site",
       withTarget(head("GET", {{"Host", "127.0.0.1:5000"},
                               {"Sec-Fetch-Site", "cross-site"},
                               {"Sec-Fetch-Mode", "no-cors"}}),
                  "/?lang=de"),
       ""},
      {"safe methods without fetch metadata pass",
       head("GET", {{"Host", "127.0.0.1:5000"}, {"Origin", "https://evil.example"}}), ""},
      {"two Host fields", twoOf("GET", "Host", "127.0.0.1", "evil.test"),
       "bad request: more than one Host field"},
      {"two Origin fields", twoOf("POST", "Origin", "http://127.0.0.1", "https://evil.test"),
       "cross-origin request refused"},
      {"absolute-form target names the host",
       withTarget(head("GET", {{"Host", "127.0.0.1"}}), "http://evil.test/api/local-state"),
       "host not allowed"},
      {"absolute-form local target",
       withTarget(head("POST", {{"Host", "evil.test"}, {"Origin", "http://127.0.0.1:5000"}}),
                  "http://127.0.0.1:5000/api/quit"),
       ""},
      {"options passes", head("OPTIONS", {{"Host", "127.0.0.1:5000"}}), ""},
      {"a preflight from another site",
       head("OPTIONS", {{"Host", "127.0.0.1:5000"},
                        {"Sec-Fetch-Site", "cross-site"},
                        {"Sec-Fetch-Mode", "cors"}}),
       "cross-origin request refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = refuseForeignRequest(c.head);
    // The empty optional is caught before the branch that dereferences it, and ADD_FAILURE does
    // not end the test, so the remaining rows still run.
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal.has_value());
    } else if (!refusal) {
      ADD_FAILURE() << "not refused";
    } else {
      // "bad request: more than one Host field" expects 400, and every other refusal text expects
      // 403.
      EXPECT_EQ(refusal->status, c.refusal.starts_with("bad request") ? http::status::bad_request
                                                                      : http::status::forbidden);
      // The table leaves out the newline that ends the body.
      EXPECT_EQ(refusal->bodyView(), std::string{c.refusal} + "\n");
      EXPECT_EQ(refusal->fields[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace ovela
