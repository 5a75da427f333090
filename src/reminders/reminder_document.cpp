/*
 * Turns the page's JSON text into a ReminderDocument, or into an error that names the place at
 * fault, such as "moments[2].period: missing". The top level is checked first, then each moment in
 * turn; a moment's kind is read before its other members, because it decides which of them are
 * required, optional or refused. The first fault ends the whole parse, so a partly read document
 * never reaches the caller. Times are judged against the `now` passed in, not against the clock,
 * so the same text can pass at one time and fail at another.
 */
#include "reminders/reminder_document.h"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/json_reader.h"

namespace ovela {
namespace {

namespace json = boost::json;

// Names from the page are looked up through this list, so a kind left out of it would be refused
// as unknown.
constexpr std::array kKinds{MomentKind::eye, MomentKind::mindful, MomentKind::tears,
                            MomentKind::nap, MomentKind::countdown};

Error fault(std::string_view place, std::string_view what) {
  return Error{std::string{place} + ": " + std::string{what}, nullptr};
}

std::optional<MomentKind> kindNamed(std::string_view name) {
  for (auto kind : kKinds) {
    if (kindName(kind) == name) return kind;
  }
  return std::nullopt;
}

// A JSON number of whole value, whatever its form ("1200000", "1.2e6");
// values beyond 64 bits are clamped, so that a range test refuses them.
std::optional<std::int64_t> wholeNumber(const json::value& value) {
  // Doubles need care at the limits: 2^63 is one more than the largest int64 and casting it would
  // be undefined, hence `>=` above; -2^63 is itself the smallest int64, hence `<` below. A
  // fraction such as 1.5 differs from its truncation and gives nullopt, as do non-numbers.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (const auto* i = value.if_int64()) return *i;
  if (const auto* u = value.if_uint64()) {
    return *u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*u);
  }
  if (const auto* d = value.if_double()) {
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    if (*d >= 0x1p63) return kMax;
    if (*d < -0x1p63) return kMin;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "é" is C3 A9: C3
// counts, A9 does not, so the result is 1. The text is not validated here.
std::size_t codePoints(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

Result<std::string> text(const json::value& value, std::string_view place, bool mayBeEmpty) {
  const auto* string = value.if_string();
  if (!string) return std::unexpected(fault(place, "must be a string"));
  if (string->empty() && !mayBeEmpty) return std::unexpected(fault(place, "must not be empty"));
  // The limit is on characters, not bytes: 200 two-byte letters take 400 bytes and still pass.
  if (codePoints(*string) > kMaxMomentText) {
    return std::unexpected(fault(place, "longer than 200 characters"));
  }
  return std::string{string->data(), string->size()};
}

// "two days", "a week": how far after now a time may lie.
std::string daysAfter(std::chrono::hours after) {
  // Every window other than kMomentsAfter is called "a week", so a third window would need its own
  // wording here.
  return after == kMomentsAfter ? "two days" : "a week";
}

// Both ends of the window are included. A number clamped by wholeNumber lies far outside it and is
// refused like any other distant time.
Result<WallTime> wallTime(const json::value& value, std::string_view place, WallTime now,
                          std::chrono::hours after) {
  const auto ms = wholeNumber(value);
  if (!ms) {
    return std::unexpected(fault(place, "must be whole milliseconds since the Unix epoch"));
  }
  const auto earliest = (now - kMomentsBefore).time_since_epoch().count();
  const auto latest = (now + after).time_since_epoch().count();
  if (*ms < earliest || *ms > latest) {
    return std::unexpected(
        fault(place, "not within a day before and " + daysAfter(after) + " after now"));
  }
  return WallTime{std::chrono::milliseconds{*ms}};
}

// The spans of `allowed`: pairs [from, to] in order, none overlapping.
Result<std::vector<AllowedSpan>> allowedSpans(const json::value& value, std::string_view place,
                                              WallTime now) {
  const auto* array = value.if_array();
  if (!array) return std::unexpected(fault(place, "must be an array"));
  if (array->size() > kMaxAllowedSpans) {
    return std::unexpected(fault(place, "more than 32 spans"));
  }
  std::vector<AllowedSpan> spans;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const std::string at = std::string{place} + "[" + std::to_string(i) + "]";
    const auto* pair = (*array)[i].if_array();
    if (!pair || pair->size() != 2) {
      return std::unexpected(fault(at, "must be a pair [from, to]"));
    }
    WallTime ends[2];
    for (std::size_t end = 0; end < 2; ++end) {
      // Both ends of a span may lie as far ahead as kAllowedAfter, whichever window the moment's
      // own time gets.
      auto read = wallTime((*pair)[end], at + "[" + std::to_string(end) + "]", now, kAllowedAfter);
      if (!read) return std::unexpected(read.error());
      ends[end] = *read;
    }
    // An empty span is refused as well, which keeps the rule that `from` comes before `to`.
    if (ends[1] <= ends[0]) return std::unexpected(fault(at, "must end after it starts"));
    // Comparing with the last span alone is enough, since every span kept so far ends after it
    // starts and follows the one before. Spans may touch: one ending at 10:00 and the next
    // starting at 10:00 both pass.
    if (!spans.empty() && ends[0] < spans.back().to) {
      return std::unexpected(fault(at, "must start at or after the end of the one before"));
    }
    spans.push_back({ends[0], ends[1]});
  }
  return spans;
}

// The upper limit is one day: 24 × 60 × 60 × 1000 = 86,400,000 ms. Zero is refused, so adding a
// period always moves a time forward.
Result<std::chrono::milliseconds> span(const json::value& value, std::string_view place) {
  const auto ms = wholeNumber(value);
  if (!ms || *ms < 1 || *ms > kMaxMomentPeriod.count()) {
    return std::unexpected(fault(place, "must be whole milliseconds from 1 to 86400000"));
  }
  return std::chrono::milliseconds{*ms};
}

// The actions' labels: `done`, and `later` where the kind recurs.
Status readActions(const json::value& value, std::string_view place, Moment& moment) {
  const auto* actions = value.if_object();
  if (!actions) return std::unexpected(fault(place, "must be an object"));
  // The moment's kind must be set before this call, as readMoment does: it decides whether "later"
  // is a label or an unknown member.
  const bool withLater = isRecurring(moment.kind);
  for (const auto& member : *actions) {
    const std::string key{member.key()};
    const std::string at = std::string{place} + "." + key;
    std::string* label = key == "done"                 ? &moment.doneLabel
                         : key == "later" && withLater ? &moment.laterLabel
                                                       : nullptr;
    if (!label) return std::unexpected(fault(at, "unknown member"));
    auto read = text(member.value(), at, false);
    if (!read) return std::unexpected(read.error());
    *label = std::move(*read);
  }
  // The loop only sees members that are present, so absent labels have to be looked for
  // separately.
  if (!actions->contains("done")) {
    return std::unexpected(fault(std::string{place} + ".done", "missing"));
  }
  if (withLater && !actions->contains("later")) {
    return std::unexpected(fault(std::string{place} + ".later", "missing"));
  }
  return {};
}

// The members a moment of `kind` has, every one of them required.
std::vector<std::string_view> membersOf(MomentKind kind) {
  // A nap or countdown has just these four members; a tear dose adds "actions"; an eye or mindful
  // moment adds "period" and "postpone" too, which makes seven.
  std::vector<std::string_view> names{"kind", "at", "title", "body"};
  if (isRecurring(kind)) names.insert(names.end(), {"period", "postpone"});
  if (kind != MomentKind::nap && kind != MomentKind::countdown) names.push_back("actions");
  return names;
}

// The members a moment of `kind` may have besides.
std::vector<std::string_view> optionalMembersOf(MomentKind kind) {
  if (isRecurring(kind)) return {"allowed"};
  return {};
}

// An eye moment requires every name that another kind requires, so its list plus "allowed" covers
// all of them. The answer only picks the wording of an error; a member added for another kind
// alone must be added here too.
bool isMomentMember(std::string_view name) {
  for (auto member : membersOf(MomentKind::eye)) {
    if (member == name) return true;
  }
  return name == "allowed";
}

// Expects a key that readMoment has already accepted for this kind. "kind" and "at" fall through
// to success, because readMoment reads them itself, one before and one after the other members.
Status readMember(std::string_view key, const json::value& value, std::string_view at, WallTime now,
                  Moment& moment) {
  if (key == "allowed") {
    auto read = allowedSpans(value, at, now);
    if (!read) return std::unexpected(read.error());
    moment.allowed = std::move(*read);
  } else if (key == "title" || key == "body") {
    auto read = text(value, at, key == "body");
    if (!read) return std::unexpected(read.error());
    (key == "title" ? moment.title : moment.body) = std::move(*read);
  } else if (key == "period" || key == "postpone") {
    auto read = span(value, at);
    if (!read) return std::unexpected(read.error());
    (key == "period" ? moment.period : moment.postpone) = *read;
  } else if (key == "actions") {
    return readActions(value, at, moment);
  }
  return {};
}

Result<MomentKind> readKind(const json::object& object, std::string_view place) {
  const std::string at = std::string{place} + ".kind";
  const auto* kind = object.if_contains("kind");
  if (!kind) return std::unexpected(fault(at, "missing"));
  const auto* name = kind->if_string();
  // A kind that is not a string ends up as nullopt too, and gets the same error as an unknown
  // name.
  auto known = name ? kindNamed(std::string_view{name->data(), name->size()}) : std::nullopt;
  if (!known) {
    return std::unexpected(fault(at, "must be one of eye, mindful, tears, nap, countdown"));
  }
  return *known;
}

Result<Moment> readMoment(const json::value& value, std::string_view place, WallTime now) {
  const auto* object = value.if_object();
  if (!object) return std::unexpected(fault(place, "must be an object"));
  auto kind = readKind(*object, place);
  if (!kind) return std::unexpected(kind.error());
  Moment moment;
  moment.kind = *kind;
  const auto members = membersOf(*kind);
  const auto optional = optionalMembersOf(*kind);
  for (const auto& member : *object) {
    const std::string_view key{member.key().data(), member.key().size()};
    const std::string at = std::string{place} + "." + std::string{key};
    // A known name on the wrong kind gets its own message: "period" on a nap is "not allowed for a
    // nap moment", while a misspelt name is an "unknown member".
    if (std::find(members.begin(), members.end(), key) == members.end() &&
        std::find(optional.begin(), optional.end(), key) == optional.end()) {
      if (!isMomentMember(key)) return std::unexpected(fault(at, "unknown member"));
      return std::unexpected(
          fault(at, "not allowed for a " + std::string{kindName(*kind)} + " moment"));
    }
    if (auto read = readMember(key, member.value(), at, now, moment); !read) {
      return std::unexpected(read.error());
    }
  }
  // This check also guarantees that the lookup of "at" below finds its member.
  for (auto name : members) {
    if (!object->contains(name)) {
      return std::unexpected(fault(std::string{place} + "." + std::string{name}, "missing"));
    }
  }
  // Read last: how far ahead it may lie depends on `allowed`.
  auto at = wallTime(object->at("at"), std::string{place} + ".at", now,
                     moment.allowed ? kAllowedAfter : kMomentsAfter);
  if (!at) return std::unexpected(at.error());
  moment.at = *at;
  return moment;
}

Result<std::vector<Moment>> readMoments(const json::value& value, WallTime now) {
  const auto* array = value.if_array();
  if (!array) return std::unexpected(fault("moments", "must be an array"));
  if (array->size() > kMaxMoments) {
    return std::unexpected(fault("moments", "more than 16 moments"));
  }
  std::vector<Moment> moments;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const std::string place = "moments[" + std::to_string(i) + "]";
    auto moment = readMoment((*array)[i], place, now);
    if (!moment) return std::unexpected(moment.error());
    // Each kind may appear once. With five kinds, no more than five moments can pass, so the limit
    // on the array above just stops a long list early.
    for (const auto& earlier : moments) {
      if (earlier.kind == moment->kind) {
        return std::unexpected(
            fault(place + ".kind", "a second " + std::string{kindName(moment->kind)} + " moment"));
      }
    }
    moments.push_back(std::move(*moment));
  }
  return moments;
}

}  // namespace

std::string_view kindName(MomentKind kind) {
  // In the order of MomentKind.
  static constexpr std::string_view kNames[] = {"eye", "mindful", "tears", "nap", "countdown"};
  // The enumerator's value is the index, so a new kind needs its name at the matching position, or
  // the lookup would run past the array.
  return kNames[static_cast<std::size_t>(kind)];
}

Result<ReminderDocument> parseReminderDocument(std::string_view text, WallTime now) {
  auto top = readJsonObject(text, "reminders document", kMaxReminderDocumentBytes);
  if (!top) return std::unexpected(top.error());
  ReminderDocument document;
  // Both flags may be left out and then keep the defaults of ReminderDocument. "moments" is let
  // through here and read after the loop, once the other members have passed.
  for (const auto& member : *top) {
    const std::string key{member.key()};
    if (key == "notify" || key == "holdBreaks") {
      const auto* flag = member.value().if_bool();
      if (!flag) return std::unexpected(fault(key, "must be true or false"));
      (key == "notify" ? document.notify : document.holdBreaks) = *flag;
    } else if (key != "moments") {
      return std::unexpected(fault(key, "unknown member"));
    }
  }
  // The member is required, but its array may be empty: that gives a document with no moments.
  const auto* moments = top->if_contains("moments");
  if (!moments) return std::unexpected(fault("moments", "missing"));
  auto read = readMoments(*moments, now);
  if (!read) return std::unexpected(read.error());
  document.moments = std::move(*read);
  return document;
}

}  // namespace ovela
