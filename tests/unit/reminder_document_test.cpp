// The reminders document as the page sends it: every rule refused with the
// member it concerns, each limit taken at its value and one past it, and
// good documents read into what they say.
#include "reminders/reminder_document.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <string>

namespace ovela {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// The parser is handed this instant instead of reading a clock, so the time limits can be tested
// to the millisecond.
const WallTime kNow{milliseconds{1766650000000}};
// The same instant as kNow, as the plain number that goes into the JSON. The two must be changed
// together.
constexpr std::int64_t kNowMs = 1766650000000;
// Also the longest period and postpone allowed, besides the unit of the time windows.
constexpr std::int64_t kDayMs = 86400000;

// Characters of two bytes each, so that a count of bytes would be wrong.
std::string letters(std::size_t count) {
  std::string out;
  // One accented letter in UTF-8. letters(200) is therefore 400 bytes and must pass a limit of 200
  // characters, which it would not if bytes were counted.
  for (std::size_t i = 0; i < count; ++i) out += "\xc3\xa9";
  return out;
}

// A complete, valid moment due in 20 minutes, with a period of 20 minutes and a postpone of 5. It
// is built anew on each call, so a test may alter its copy.
json::object eyeMoment() {
  return {{"kind", "eye"},
          {"at", kNowMs + 1200000},
          {"title", "Eye break"},
          {"body", "Look at something 6 m away for 20 seconds."},
          {"period", 1200000},
          {"postpone", 300000},
          {"actions", {{"done", "Done"}, {"later", "Not now (5 min)"}}}};
}

// A valid document with one moment of each kind.
json::object allKinds() {
  // Takes over the postpone, both action labels and the time of the eye moment, so only kind and
  // period differ.
  json::object mindful = eyeMoment();
  mindful["kind"] = "mindful";
  mindful["period"] = 3600000;
  // The order is fixed, as the tests address moments by index: 0 eye, 1 mindful, 2 tears, 3 nap, 4
  // countdown. The last three have no period or postpone, and nap and countdown have no actions
  // either. The countdown is 1 ms in the past, which is still allowed.
  return {{"notify", true},
          {"moments",
           {eyeMoment(), mindful,
            json::object{{"kind", "tears"},
                         {"at", kNowMs + 60000},
                         {"title", "Tears"},
                         {"body", ""},
                         {"actions", {{"done", "Done"}}}},
            json::object{{"kind", "nap"}, {"at", kNowMs}, {"title", "Nap over"}, {"body", "b"}},
            json::object{
                {"kind", "countdown"}, {"at", kNowMs - 1}, {"title", "Time"}, {"body", "c"}}}}};
}

// Returns a reference into the document, so an assignment through it edits the document itself. It
// holds only until the moments array grows or is replaced. Boost.JSON throws if moments is not an
// array or the element is not an object.
json::object& moment(json::object& document, std::size_t i) {
  return document["moments"].as_array()[i].as_object();
}

// Goes through text so that the parser gets what a page would send, with numbers and escapes
// written out, and not a ready-made tree.
std::string text(const json::object& document) { return json::serialize(document); }

struct Case {
  std::string name;
  std::function<void(json::object&)> change;  // applied to allKinds()
  std::string want;                           // the error; empty: accepted
};

// Every case starts from a fresh allKinds(), so one change cannot hide or cause the error of
// another. As the unchanged document is valid, an error can come only from the change.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    json::object document = allKinds();
    c.change(document);
    auto read = parseReminderDocument(text(document), kNow);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    } else {
      // Stops this helper, and with it the remaining cases, because error() below needs a refused
      // document. A wrong message, by contrast, lets the loop go on.
      ASSERT_FALSE(read.has_value()) << c.name;
      // Compares the whole text, so the path, the index and the wording are all part of what is
      // tested.
      EXPECT_EQ(read.error().message, c.want) << c.name;
    }
  }
}

// The path in a message counts moments from 0 and joins nested members with dots, as in
// moments[1].actions.done. A wrong type, a missing member and one that the kind does not take have
// different messages.
TEST(ReminderDocument, EachBadMemberIsNamed) {
  // Some cases sit on a border between two rules. Null counts as a wrong type, not as missing.
  // 1e30 and -1 are whole numbers, so as times they fail the range and not the type. A second kind
  // is reported at the later moment: index 4 turned into a nap clashes with index 3. On tears,
  // `period` is known but not allowed, whereas the action `later` is unknown.
  check({
      {"moments missing", [](auto& d) { d.erase("moments"); }, "moments: missing"},
      {"moments not an array", [](auto& d) { d["moments"] = json::object{}; },
       "moments: must be an array"},
      {"notify not a boolean", [](auto& d) { d["notify"] = 1; }, "notify: must be true or false"},
      {"holdBreaks not a boolean", [](auto& d) { d["holdBreaks"] = "false"; },
       "holdBreaks: must be true or false"},
      {"holdBreaks null", [](auto& d) { d["holdBreaks"] = nullptr; },
       "holdBreaks: must be true or false"},
      {"unknown top-level member", [](auto& d) { d["sound"] = true; }, "sound: unknown member"},
      {"moment not an object", [](auto& d) { d["moments"].as_array()[1] = "eye"; },
       "moments[1]: must be an object"},
      {"kind missing", [](auto& d) { moment(d, 2).erase("kind"); }, "moments[2].kind: missing"},
      {"kind not a string", [](auto& d) { moment(d, 0)["kind"] = 1; },
       "moments[0].kind: must be one of eye, mindful, tears, nap, countdown"},
      {"kind of another case", [](auto& d) { moment(d, 0)["kind"] = "Eye"; },
       "moments[0].kind: must be one of eye, mindful, tears, nap, countdown"},
      {"kind twice", [](auto& d) { moment(d, 4)["kind"] = "nap"; },
       "moments[4].kind: a second nap moment"},
      {"at missing", [](auto& d) { moment(d, 3).erase("at"); }, "moments[3].at: missing"},
      {"at a string", [](auto& d) { moment(d, 2)["at"] = "1766650000000"; },
       "moments[2].at: must be whole milliseconds since the Unix epoch"},
      {"at a fraction", [](auto& d) { moment(d, 2)["at"] = 1766650000000.5; },
       "moments[2].at: must be whole milliseconds since the Unix epoch"},
      {"at null", [](auto& d) { moment(d, 2)["at"] = nullptr; },
       "moments[2].at: must be whole milliseconds since the Unix epoch"},
      {"at beyond 64 bits", [](auto& d) { moment(d, 2)["at"] = 1e30; },
       "moments[2].at: not within a day before and two days after now"},
      {"at below zero", [](auto& d) { moment(d, 2)["at"] = -1; },
       "moments[2].at: not within a day before and two days after now"},
      {"title missing", [](auto& d) { moment(d, 0).erase("title"); }, "moments[0].title: missing"},
      {"title empty", [](auto& d) { moment(d, 0)["title"] = ""; },
       "moments[0].title: must not be empty"},
      {"title a number", [](auto& d) { moment(d, 0)["title"] = 7; },
       "moments[0].title: must be a string"},
      {"body missing", [](auto& d) { moment(d, 4).erase("body"); }, "moments[4].body: missing"},
      {"body null", [](auto& d) { moment(d, 4)["body"] = nullptr; },
       "moments[4].body: must be a string"},
      {"period missing", [](auto& d) { moment(d, 1).erase("period"); },
       "moments[1].period: missing"},
      {"postpone missing", [](auto& d) { moment(d, 0).erase("postpone"); },
       "moments[0].postpone: missing"},
      {"period a string", [](auto& d) { moment(d, 0)["period"] = "20 min"; },
       "moments[0].period: must be whole milliseconds from 1 to 86400000"},
      {"postpone a fraction", [](auto& d) { moment(d, 0)["postpone"] = 0.5; },
       "moments[0].postpone: must be whole milliseconds from 1 to 86400000"},
      {"period below zero", [](auto& d) { moment(d, 1)["period"] = -1200000; },
       "moments[1].period: must be whole milliseconds from 1 to 86400000"},
      {"actions missing on eye", [](auto& d) { moment(d, 0).erase("actions"); },
       "moments[0].actions: missing"},
      {"actions missing on tears", [](auto& d) { moment(d, 2).erase("actions"); },
       "moments[2].actions: missing"},
      {"actions not an object", [](auto& d) { moment(d, 0)["actions"] = json::array{"Done"}; },
       "moments[0].actions: must be an object"},
      {"done missing", [](auto& d) { moment(d, 1)["actions"].as_object().erase("done"); },
       "moments[1].actions.done: missing"},
      {"later missing", [](auto& d) { moment(d, 1)["actions"].as_object().erase("later"); },
       "moments[1].actions.later: missing"},
      {"done empty", [](auto& d) { moment(d, 2)["actions"].as_object()["done"] = ""; },
       "moments[2].actions.done: must not be empty"},
      {"later on tears", [](auto& d) { moment(d, 2)["actions"].as_object()["later"] = "Later"; },
       "moments[2].actions.later: unknown member"},
      {"unknown action", [](auto& d) { moment(d, 0)["actions"].as_object()["snooze"] = "Zz"; },
       "moments[0].actions.snooze: unknown member"},
      {"period on tears", [](auto& d) { moment(d, 2)["period"] = 1000; },
       "moments[2].period: not allowed for a tears moment"},
      {"postpone on countdown", [](auto& d) { moment(d, 4)["postpone"] = 1000; },
       "moments[4].postpone: not allowed for a countdown moment"},
      {"actions on nap",
       [](auto& d) {
         // Well formed on purpose, so that the kind of the moment is the only ground for refusing
         // it.
         moment(d, 3)["actions"] = json::object{{"done", "OK"}};
       },
       "moments[3].actions: not allowed for a nap moment"},
      {"unknown moment member", [](auto& d) { moment(d, 3)["sound"] = "bell"; },
       "moments[3].sound: unknown member"},
  });
}

// Limits come in pairs, the last value accepted and the first refused, which shows that both ends
// are inclusive. For a time without spans the window runs from now - 86400000 to now + 172800000
// ms.
TEST(ReminderDocument, EachLimitHoldsAtItsValueAndRefusesOnePast) {
  // Title, body and action labels share this one limit and its wording.
  const std::string tooLong = "longer than 200 characters";
  check({
      {"at a day before now", [](auto& d) { moment(d, 3)["at"] = kNowMs - kDayMs; }, ""},
      {"at a day and 1 ms before now", [](auto& d) { moment(d, 3)["at"] = kNowMs - kDayMs - 1; },
       "moments[3].at: not within a day before and two days after now"},
      {"at two days after now", [](auto& d) { moment(d, 3)["at"] = kNowMs + 2 * kDayMs; }, ""},
      {"at two days and 1 ms after now",
       [](auto& d) { moment(d, 3)["at"] = kNowMs + 2 * kDayMs + 1; },
       "moments[3].at: not within a day before and two days after now"},
      {"title of 200", [](auto& d) { moment(d, 0)["title"] = letters(200); }, ""},
      {"title of 201", [](auto& d) { moment(d, 0)["title"] = letters(201); },
       "moments[0].title: " + tooLong},
      {"body of 200", [](auto& d) { moment(d, 2)["body"] = letters(200); }, ""},
      {"body of 201", [](auto& d) { moment(d, 2)["body"] = letters(201); },
       "moments[2].body: " + tooLong},
      {"label of 200", [](auto& d) { moment(d, 0)["actions"].as_object()["later"] = letters(200); },
       ""},
      {"label of 201", [](auto& d) { moment(d, 0)["actions"].as_object()["later"] = letters(201); },
       "moments[0].actions.later: " + tooLong},
      {"period of 1 ms", [](auto& d) { moment(d, 0)["period"] = 1; }, ""},
      {"period of 0", [](auto& d) { moment(d, 0)["period"] = 0; },
       "moments[0].period: must be whole milliseconds from 1 to 86400000"},
      {"postpone of a day", [](auto& d) { moment(d, 1)["postpone"] = kDayMs; }, ""},
      {"postpone of a day and 1 ms", [](auto& d) { moment(d, 1)["postpone"] = kDayMs + 1; },
       "moments[1].postpone: must be whole milliseconds from 1 to 86400000"},
      // Sixteen pass the count, so the sixth meets the rule of one a kind.
      {"16 moments",
       [](auto& d) {
         // The document already has 5 moments, so 11 eye moments are added at indexes 5 to 15. The
         // first of them clashes with the eye moment at index 0.
         auto& moments = d["moments"].as_array();
         while (moments.size() < 16) moments.push_back(eyeMoment());
       },
       "moments[5].kind: a second eye moment"},
      {"17 moments",
       [](auto& d) {
         // Here 12 are added. They break the one-a-kind rule too, so the expected message also
         // shows that the count is checked before the kinds.
         auto& moments = d["moments"].as_array();
         while (moments.size() < 17) moments.push_back(eyeMoment());
       },
       "moments: more than 16 moments"},
  });
}

TEST(ReminderDocument, SizeLimitCountsEveryByte) {
  const std::string document = text(allKinds());
  // Keeps the unsigned subtraction below from wrapping round to a huge padding.
  ASSERT_LT(document.size(), kMaxReminderDocumentBytes);
  // Blanks after the object are valid JSON, so the text grows to exactly the limit without a
  // change in meaning.
  const std::string padding(kMaxReminderDocumentBytes - document.size(), ' ');
  EXPECT_TRUE(parseReminderDocument(document + padding, kNow).has_value());
  // One more blank is enough to be refused, although it carries no content: the limit is on the
  // text, not on what is read from it.
  auto over = parseReminderDocument(document + padding + " ", kNow);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "reminders document too large");
}

// Written as raw text because a json::object cannot hold these: broken syntax, a member given
// twice, or invalid UTF-8.
TEST(ReminderDocument, TextsThatAreNotOneObjectAreRefused) {
  struct Raw {
    std::string text, want;
  };
  // The parser's own reason follows this prefix. Texts that parse but are no object get a message
  // without it.
  const std::string syntax = "reminders document must be valid JSON: ";
  // The moments with a doubled member also lack others, such as title and body, yet the doubling
  // is what gets reported, so it is found before the members are checked. In the same way the
  // unknown member x is not named, since its 40 nested arrays already stop the parser. A byte that
  // is not UTF-8 and half a surrogate pair both count as syntax errors.
  const Raw cases[] = {
      {"", syntax + "incomplete JSON"},
      {"{\"moments\":[]", syntax + "incomplete JSON"},
      {"{\"moments\":[]} {}", syntax + "extra data"},
      {"{\"moments\":[],}", syntax + "syntax error"},
      {"[]", "reminders document must be an object"},
      {"null", "reminders document must be an object"},
      {"{\"moments\":[],\"moments\":[]}", "moments: given twice"},
      {"{\"moments\":[{\"kind\":\"nap\",\"at\":1766650000000,\"at\":1766650000001}]}",
       "moments[0].at: given twice"},
      {"{\"moments\":[{\"kind\":\"tears\",\"actions\":{\"done\":\"a\",\"done\":\"b\"}}]}",
       "moments[0].actions.done: given twice"},
      {"{\"moments\":[{\"kind\":\"nap\",\"title\":\"\xff\"}]}", syntax + "syntax error"},
      {"{\"moments\":[{\"kind\":\"nap\",\"title\":\"\\ud800\"}]}", syntax + "syntax error"},
      {"{\"moments\":[], \"x\":" + std::string(40, '[') + std::string(40, ']') + "}",
       syntax + "too deep"},
  };
  for (const auto& c : cases) {
    auto read = parseReminderDocument(c.text, kNow);
    // Ends the test at the first text wrongly accepted, as there would be no error to read.
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.want) << c.text;
  }
}

TEST(ReminderDocument, GoodDocumentsSayWhatTheyHold) {
  auto all = parseReminderDocument(text(allKinds()), kNow);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_TRUE(all->notify);
  // Has to be an assertion, since the lines below index the moments up to 4.
  ASSERT_EQ(all->moments.size(), 5u);
  const Moment eye = all->moments[0];
  EXPECT_EQ(eye.kind, MomentKind::eye);
  // The number in the document is a point in time, not a delay: kNowMs + 1200000 reads as 20
  // minutes after kNow.
  EXPECT_EQ(eye.at, kNow + milliseconds{1200000});
  EXPECT_EQ(eye.title, "Eye break");
  EXPECT_EQ(eye.body, "Look at something 6 m away for 20 seconds.");
  EXPECT_EQ(eye.period, milliseconds{1200000});
  EXPECT_EQ(eye.postpone, milliseconds{300000});
  EXPECT_EQ(eye.doneLabel, "Done");
  EXPECT_EQ(eye.laterLabel, "Not now (5 min)");
  EXPECT_EQ(all->moments[1].kind, MomentKind::mindful);
  EXPECT_EQ(all->moments[1].period, milliseconds{3600000});
  const Moment tears = all->moments[2];
  EXPECT_EQ(tears.kind, MomentKind::tears);
  EXPECT_EQ(tears.body, "");
  EXPECT_EQ(tears.doneLabel, "Done");
  // What a kind does not have reads as empty or zero and not as an error: a tears moment has no
  // later label and a period of 0.
  EXPECT_EQ(tears.laterLabel, "");
  EXPECT_EQ(tears.period, milliseconds{0});
  EXPECT_EQ(all->moments[3].kind, MomentKind::nap);
  EXPECT_EQ(all->moments[4].kind, MomentKind::countdown);
  // A time just past is kept as it was sent, not moved up to now.
  EXPECT_EQ(all->moments[4].at, kNow - milliseconds{1});

  struct Good {
    std::string text;
    ReminderDocument want;
  };
  // The first case shows that notify is true when left out. Where a wanted document gives no third
  // value, holdBreaks has the struct's own default, and the two cases that name the member set it
  // each way.
  const Good cases[] = {
      {"{\"moments\":[]}", {true, {}}},
      {" {\"notify\":false, \"moments\":[]}\n", {false, {}}},
      {"{\"moments\":[],\"holdBreaks\":false}", {true, {}, false}},
      {"{\"holdBreaks\":true,\"moments\":[],\"notify\":false}", {false, {}, true}},
      // Whole numbers in any form; escapes are read as the characters they stand for.
      {"{\"moments\":[{\"kind\":\"nap\",\"at\":1.76665e12,\"title\":\"caf\\u00e9 "
       "\\ud83d\\ude00\\\"\\n\","
       "\"body\":\"\"}]}",
       {true,
        {Moment{MomentKind::nap, WallTime{milliseconds{1766650000000}},
                "caf\xc3\xa9 \xf0\x9f\x98\x80\"\n", "", milliseconds{0}, milliseconds{0}, "", "",
                std::nullopt}}}},
  };
  for (const auto& c : cases) {
    auto read = parseReminderDocument(c.text, kNow);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    // Compares the whole document, so a member read wrongly fails the test even if no line names
    // it.
    EXPECT_EQ(*read, c.want) << c.text;
  }
}

// Does not check the order of its ends, so the tests can also build spans that are empty or run
// backwards.
json::array span(std::int64_t from, std::int64_t to) { return {from, to}; }

// The spans an eye break or mindful pause may come in: each rule refused with
// the span and end it concerns, the limits at their value and one past.
TEST(ReminderDocument, AllowedSpansAreCheckedOneByOne) {
  // 604800000 ms, the furthest ahead a span may reach and, for a moment with spans, its time as
  // well.
  const std::int64_t week = 7 * kDayMs;
  // Returns a change for check(). Index and spans are captured by value because the change runs
  // after this call has returned.
  const auto allowed = [](std::size_t i, json::array spans) {
    return [i, spans](json::object& d) { moment(d, i)["allowed"] = spans; };
  };
  // Two indexes may follow `allowed`: the first is the span, the second its end, 0 for from and 1
  // for to. So allowed[1][0] is the start of the second span. A fault of the pair as a whole, such
  // as ending before it starts, names just the span. An empty list is valid on an eye moment but
  // refused on a nap, where the member itself is not allowed. A span may start exactly where the
  // one before ends, and 1 ms earlier counts as overlapping.
  check({
      {"none", allowed(0, {}), ""},
      {"on mindful", allowed(1, {span(kNowMs, kNowMs + 1)}), ""},
      {"on tears", allowed(2, {span(kNowMs, kNowMs + 1)}),
       "moments[2].allowed: not allowed for a tears moment"},
      {"on nap", allowed(3, {}), "moments[3].allowed: not allowed for a nap moment"},
      {"not an array", [](auto& d) { moment(d, 0)["allowed"] = json::object{}; },
       "moments[0].allowed: must be an array"},
      {"a span of one end", allowed(0, {json::array{kNowMs}}),
       "moments[0].allowed[0]: must be a pair [from, to]"},
      {"a span of three", allowed(0, {json::array{kNowMs, kNowMs + 1, kNowMs + 2}}),
       "moments[0].allowed[0]: must be a pair [from, to]"},
      {"a span an object", allowed(0, {json::object{{"from", kNowMs}}}),
       "moments[0].allowed[0]: must be a pair [from, to]"},
      {"an end a string", allowed(0, {span(kNowMs, kNowMs + 5), json::array{"9:00", kNowMs + 9}}),
       "moments[0].allowed[1][0]: must be whole milliseconds since the Unix epoch"},
      {"an end a fraction", allowed(1, {json::array{kNowMs, kNowMs + 0.5}}),
       "moments[1].allowed[0][1]: must be whole milliseconds since the Unix epoch"},
      {"ending where it starts", allowed(0, {span(kNowMs, kNowMs)}),
       "moments[0].allowed[0]: must end after it starts"},
      {"ending before it starts", allowed(0, {span(kNowMs, kNowMs - 1)}),
       "moments[0].allowed[0]: must end after it starts"},
      {"touching the one before",
       allowed(0, {span(kNowMs, kNowMs + 5), span(kNowMs + 5, kNowMs + 9)}), ""},
      {"overlapping the one before",
       allowed(0, {span(kNowMs, kNowMs + 5), span(kNowMs + 4, kNowMs + 9)}),
       "moments[0].allowed[1]: must start at or after the end of the one before"},
      {"out of order", allowed(0, {span(kNowMs + 10, kNowMs + 20), span(kNowMs, kNowMs + 5)}),
       "moments[0].allowed[1]: must start at or after the end of the one before"},
      {"from a day before now", allowed(0, {span(kNowMs - kDayMs, kNowMs)}), ""},
      {"from a day and 1 ms before now", allowed(0, {span(kNowMs - kDayMs - 1, kNowMs)}),
       "moments[0].allowed[0][0]: not within a day before and a week after now"},
      {"to a week after now", allowed(0, {span(kNowMs, kNowMs + week)}), ""},
      {"to a week and 1 ms after now", allowed(0, {span(kNowMs, kNowMs + week + 1)}),
       "moments[0].allowed[0][1]: not within a day before and a week after now"},
      {"32 spans",
       [](auto& d) {
         json::array spans;
         // Each span is 1 ms long with a gap of 1 ms after it: now to now + 1, then now + 2 to now
         // + 3, up to now + 63. They are in order and in range, so only their number is tested.
         for (std::int64_t i = 0; i < 32; ++i)
           spans.push_back(span(kNowMs + 2 * i, kNowMs + 2 * i + 1));
         moment(d, 0)["allowed"] = spans;
       },
       ""},
      {"33 spans",
       [](auto& d) {
         json::array spans;
         // One span more, up to now + 65, which still breaks no rule but the count.
         for (std::int64_t i = 0; i < 33; ++i)
           spans.push_back(span(kNowMs + 2 * i, kNowMs + 2 * i + 1));
         moment(d, 0)["allowed"] = spans;
       },
       "moments[0].allowed: more than 32 spans"},
      // The next allowed time may follow a weekend: with spans a moment may
      // lie up to a week ahead, without them two days as before.
      {"at a week ahead with spans",
       [](auto& d) {
         moment(d, 0)["at"] = kNowMs + week;
         // An empty list is enough to widen the window from two days to a week: what counts is
         // that the member is there, not that it holds a span.
         moment(d, 0)["allowed"] = json::array{};
       },
       ""},
      {"at a week and 1 ms ahead with spans",
       [](auto& d) {
         // One past the wider limit. The message names a week here, while the case below, without
         // spans, still names two days.
         moment(d, 0)["at"] = kNowMs + week + 1;
         moment(d, 0)["allowed"] = json::array{};
       },
       "moments[0].at: not within a day before and a week after now"},
      {"at three days ahead without spans",
       [](auto& d) { moment(d, 1)["at"] = kNowMs + 3 * kDayMs; },
       "moments[1].at: not within a day before and two days after now"},
  });
}

TEST(ReminderDocument, AllowedSpansAreReadInOrder) {
  json::object document = allKinds();
  // The first span began before now and is still running, so it must come back whole, without its
  // start being cut to now.
  moment(document, 0)["allowed"] = {span(kNowMs - 1000, kNowMs + 1000),
                                    span(kNowMs + 5000, kNowMs + 9000)};
  auto read = parseReminderDocument(text(document), kNow);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Compared as a list, so the number of spans and their order count as well as their ends.
  const std::vector<AllowedSpan> want{{kNow - milliseconds{1000}, kNow + milliseconds{1000}},
                                      {kNow + milliseconds{5000}, kNow + milliseconds{9000}}};
  EXPECT_EQ(read->moments[0].allowed, want);
  // A missing list stays apart from an empty one: it is read as no value at all, and code that
  // uses the spans must check for that first.
  EXPECT_EQ(read->moments[1].allowed, std::nullopt) << "none given: at any time";
}

}  // namespace
}  // namespace ovela
