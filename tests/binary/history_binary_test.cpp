// The history of breaks through the real host: the page's outcomes in and
// the days out, what the routes refuse, the file read back by the next
// host, and a file that is not the user's, which turns the history off and
// nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "host_process.h"
#include "http_client.h"
#include "temp_folder.h"

namespace ovela::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Milliseconds since the Unix epoch as decimal text, so that a caller can splice it into a JSON
// body as a bare number.
std::string nowMs() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Hosts given the same root share one configuration folder, which is how a later host finds what
// an earlier one stored. The root has to outlive each host started on it.
HostProcess::Options inFolder(const TempFolder& root) {
  HostProcess::Options options;
  options.env["XDG_CONFIG_HOME"] = root.path().string();
  return options;
}

// The sum of one member over the days answered, as "eye.completed".
std::int64_t total(const std::string& body, const char* kind, const char* member) {
  std::int64_t sum = 0;
  // Held in a named value because the loop walks an array inside it; a temporary document could be
  // destroyed before the first pass.
  const auto doc = boost::json::parse(body);
  for (const auto& day : doc.at("days").as_array()) {
    // at() and as_int64() throw when a member is absent or not an integer, so a malformed reply
    // fails the test instead of adding 0.
    sum += day.at(kind).at(member).as_int64();
  }
  return sum;
}

TEST(HistoryThroughTheHost, TakesThePagesOutcomesAndTellsThemByDay) {
  TempFolder root{"ovela-history"};
  {
    HostProcess host{inFolder(root)};
    ASSERT_FALSE(host.url().empty()) << host.stderrText();
    // Taken once, so that both eye entries below carry the very same moment; a second call could
    // differ by a millisecond and make them two outcomes.
    const std::string at = nowMs();
    for (const std::string& body : {
             R"({"kind":"eye","outcome":"completed","at":)" + at + "}",
             R"({"kind":"eye","outcome":"completed","at":)" + at + "}",  // the same moment
             R"({"kind":"mindful","outcome":"postponed","at":)" + at + "}",
             R"({"kind":"tears","outcome":"done","at":)" + at + "}",
         }) {
      auto reply = request(host.port(), "POST", "/api/history", body);
      // The repeated outcome is answered like a new one; that it was dropped shows only in the
      // totals further down.
      EXPECT_EQ(reply.status, 200) << body << ": " << reply.body;
      EXPECT_EQ(reply.body, R"({"ok":true})");
    }
    auto week = request(host.port(), "GET", "/api/history?days=7");
    ASSERT_EQ(week.status, 200) << week.body;
    EXPECT_EQ(week.headers["content-type"], "application/json");
    // Days without outcomes are listed too: everything posted here shares one moment, yet seven
    // entries come back.
    EXPECT_EQ(boost::json::parse(week.body).at("days").as_array().size(), 7u);
    // Two eye entries were posted with equal kind, outcome and time, and they count as 1, not 2.
    EXPECT_EQ(total(week.body, "eye", "completed"), 1) << week.body;
    EXPECT_EQ(total(week.body, "mindful", "postponed"), 1);
    EXPECT_EQ(total(week.body, "tears", "done"), 1);
    // The highest value accepted; 367 is refused in the table below.
    EXPECT_EQ(request(host.port(), "GET", "/api/history?days=366").status, 200);

    struct Refused {
      const char* method;
      std::string target;
      std::string body;
      int status;
      std::string answer;
    };
    // Each row breaks one rule and leaves the rest valid, and the whole answer is compared,
    // closing newline included. A missing days, a value just outside either end and digits with a
    // trailing letter all get the same message.
    const Refused refused[] = {
        {"POST", "/api/history", R"({"kind":"eye","outcome":"completed"})", 400, "at: missing\n"},
        {"POST", "/api/history", R"({"kind":"eye","outcome":"won","at":)" + at + "}", 400,
         "outcome: must be completed or postponed\n"},
        {"GET", "/api/history?days=0", "", 400, "days: must be a whole number from 1 to 366\n"},
        {"GET", "/api/history?days=367", "", 400, "days: must be a whole number from 1 to 366\n"},
        {"GET", "/api/history?days=7x", "", 400, "days: must be a whole number from 1 to 366\n"},
        {"GET", "/api/history", "", 400, "days: must be a whole number from 1 to 366\n"},
    };
    for (const auto& r : refused) {
      auto reply = request(host.port(), r.method, r.target, r.body);
      EXPECT_EQ(reply.status, r.status) << r.target << " " << r.body;
      EXPECT_EQ(reply.body, r.answer) << r.target << " " << r.body;
    }
    // Guarded like the other routes: no other site may write or read it.
    EXPECT_EQ(request(host.port(), "POST", "/api/history",
                      R"({"kind":"eye","outcome":"completed","at":)" + at + "}",
                      "Origin: https://example.com\r\nSec-Fetch-Site: cross-site\r\n")
                  .status,
              403);
    // This request carries no Origin header, so Sec-Fetch-Site has to be enough for the refusal.
    EXPECT_EQ(request(host.port(), "GET", "/api/history?days=7", "",
                      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n")
                  .status,
              403);
    // The first host must have exited before the file is examined and the next host starts, so
    // that the two never run on one folder together.
    EXPECT_EQ(request(host.port(), "POST", "/api/quit").status, 200);
    EXPECT_EQ(host.waitExit(), 0);
  }
  const fs::path file = root.path() / "Ovela" / "history.jsonl";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Nothing is posted to this host, so its count can only come from the file. It is still 1, so
  // the repeated entry does not reappear on reading back.
  HostProcess next{inFolder(root)};
  ASSERT_FALSE(next.url().empty()) << next.stderrText();
  auto week = request(next.port(), "GET", "/api/history?days=7");
  EXPECT_EQ(total(week.body, "eye", "completed"), 1) << "read back: " << week.body;
}

TEST(HistoryThroughTheHost, AFileThatIsNotTheUsersTurnsTheHistoryOffAndNothingElse) {
  TempFolder root{"ovela-history"};
  const fs::path folder = root.path() / "Ovela";
  fs::create_directories(folder);
  std::ofstream{folder / "elsewhere"} << "";
  // The link and its target both belong to the user running the test, so it is the link itself
  // that the host turns down. It has to be in place before the host starts, as the message is
  // looked for in the start-up output.
  fs::create_symlink(folder / "elsewhere", folder / "history.jsonl");
  HostProcess host{inFolder(root)};
  ASSERT_FALSE(host.url().empty()) << host.stderrText();
  const std::string line =
      "history off: open " + (folder / "history.jsonl").string() + ": not a file of this user's";
  EXPECT_NE(host.stderrText().find(line), std::string::npos) << host.stderrText();
  auto days = request(host.port(), "GET", "/api/history?days=7");
  EXPECT_EQ(days.status, 503);
  EXPECT_EQ(days.body, line + "\n");
  // The first test has the same kind of body accepted with 200, so the 503 comes from the history
  // being off and not from the request.
  EXPECT_EQ(request(host.port(), "POST", "/api/history",
                    R"({"kind":"eye","outcome":"completed","at":)" + nowMs() + "}")
                .status,
            503);
  // The state document is stored and read back as usual while the history is off.
  EXPECT_EQ(request(host.port(), "PUT", "/api/local-state", R"({"a":1})").status, 200);
  EXPECT_EQ(request(host.port(), "GET", "/api/local-state").body, R"({"a":1})");
  EXPECT_EQ(request(host.port(), "GET", "/api/reminders").status, 200);
  // Opened under its own name, since anything written through the link would have landed here.
  std::ifstream in{folder / "elsewhere"};
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), "")
      << "nothing written through it";
}

}  // namespace
}  // namespace ovela::test
