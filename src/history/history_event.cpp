/*
 * Converts a HistoryEvent to its line of JSON and back. Both directions use the same name tables,
 * so the parser knows the names the writer puts in. Writing builds the text by hand and reports no
 * failure. Reading is strict: a wrong version, a missing or mistyped member, an unknown name or an
 * extra member gives an error and no event.
 */
#include "history/history_event.h"

#include <array>
#include <boost/json/object.hpp>
#include <utility>

#include "base/json_reader.h"

namespace ovela {
namespace {

namespace json = boost::json;

// A line is a few dozen bytes; anything much longer is not one of ours.
constexpr std::size_t kMaxLineBytes = 512;

// These names are what stands in the file: changing one makes lines already written with the old
// name unreadable.
constexpr std::array<std::pair<HistoryKind, std::string_view>, 3> kKinds{{
    {HistoryKind::eye, "eye"},
    {HistoryKind::mindful, "mindful"},
    {HistoryKind::tears, "tears"},
}};
constexpr std::array<std::pair<HistoryOutcome, std::string_view>, 5> kOutcomes{{
    {HistoryOutcome::completed, "completed"},
    {HistoryOutcome::postponed, "postponed"},
    {HistoryOutcome::natural, "natural"},
    {HistoryOutcome::done, "done"},
    {HistoryOutcome::due, "due"},
}};
constexpr std::array<std::pair<HistoryVia, std::string_view>, 4> kVias{{
    {HistoryVia::page, "page"},
    {HistoryVia::notice, "notice"},
    {HistoryVia::away, "away"},
    {HistoryVia::host, "host"},
}};
// Type::outcome has no entry, as such a line carries its kind's name in "e". No name here may
// equal one in kKinds: the parser looks there first and would take the mark for an outcome.
constexpr std::array<std::pair<HistoryEvent::Type, std::string_view>, 5> kMarks{{
    {HistoryEvent::Type::start, "start"},
    {HistoryEvent::Type::watch, "watch"},
    {HistoryEvent::Type::away, "away"},
    {HistoryEvent::Type::back, "back"},
    {HistoryEvent::Type::stop, "stop"},
}};

template <class Table, class Value>
std::string_view nameIn(const Table& table, Value value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return {};
}

template <class Table>
auto valueIn(const Table& table, std::string_view name)
    -> std::optional<typename Table::value_type::first_type> {
  for (const auto& [v, n] : table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string ms(WallTime time) { return std::to_string(time.time_since_epoch().count()); }

Error bad(std::string_view what) { return Error{std::string{what}, nullptr}; }

// Takes an integer whether Boost.JSON holds it as signed or unsigned. One above INT64_MAX is
// refused, since it does not fit the signed count; so are fractions and numbers in quotes.
std::optional<WallTime> timeOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value) return std::nullopt;
  if (const auto* i = value->if_int64()) return WallTime{std::chrono::milliseconds{*i}};
  if (const auto* u = value->if_uint64()) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) {
      return WallTime{std::chrono::milliseconds{static_cast<std::int64_t>(*u)}};
    }
  }
  return std::nullopt;
}

// The view points into `object`, so it is valid only while that object lives unchanged.
std::optional<std::string_view> textOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& string = value->get_string();
  return std::string_view{string.data(), string.size()};
}

std::optional<bool> flagOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

}  // namespace

std::string_view historyKindName(HistoryKind kind) { return nameIn(kKinds, kind); }
std::string_view historyOutcomeName(HistoryOutcome outcome) { return nameIn(kOutcomes, outcome); }
std::optional<HistoryKind> historyKindNamed(std::string_view name) { return valueIn(kKinds, name); }
std::optional<HistoryOutcome> historyOutcomeNamed(std::string_view name) {
  return valueIn(kOutcomes, name);
}

std::string historyLine(const HistoryEvent& event) {
  // The string value of "e" is left open here, and each case below closes its quote. Nothing needs
  // escaping, as only numbers, booleans and names from the tables go in. An away recorded at 1000
  // since 400 gives {"v":1,"t":1000,"e":"away","since":400}.
  std::string line =
      "{\"v\":" + std::to_string(kHistoryVersion) + ",\"t\":" + ms(event.t) + ",\"e\":\"";
  using Type = HistoryEvent::Type;
  switch (event.type) {
    case Type::outcome:
      line += std::string{historyKindName(event.kind)} + "\",\"o\":\"" +
              std::string{historyOutcomeName(event.outcome)} + "\",\"at\":" + ms(event.at) +
              ",\"via\":\"" + std::string{nameIn(kVias, event.via)} + "\"";
      break;
    case Type::watch:
      line += std::string{"watch\",\"idle\":"} + (event.flag ? "true" : "false");
      break;
    case Type::away:
      line += "away\",\"since\":" + ms(event.at);
      break;
    case Type::back:
      line += std::string{"back\",\"rested\":"} + (event.flag ? "true" : "false");
      break;
    case Type::start:
    case Type::stop:
      line += std::string{nameIn(kMarks, event.type)} + "\"";
      break;
  }
  line += "}\n";
  return line;
}

Result<HistoryEvent> parseHistoryLine(std::string_view line) {
  auto object = readJsonObject(line, "history line", kMaxLineBytes);
  if (!object) return std::unexpected(object.error());
  const auto* version = object->if_contains("v");
  // The version must be an integer: 1.0 or "1" is refused just as 2 is.
  if (!version || !version->is_int64() || version->get_int64() != kHistoryVersion) {
    return std::unexpected(bad("history line: not of version 1"));
  }
  // Fields that the line's type does not carry keep their defaults: a start read back has flag
  // false and `at` at the epoch.
  HistoryEvent event;
  const auto t = timeOf(*object, "t");
  const auto e = textOf(*object, "e");
  if (!t || !e) return std::unexpected(bad("history line: no time or event"));
  event.t = *t;
  using Type = HistoryEvent::Type;
  // How many members the line must have: v, t and e, then three more for an outcome, one for a
  // watch, back or away, and none for a start or stop.
  std::size_t members = 3;
  if (auto kind = historyKindNamed(*e)) {
    event.type = Type::outcome;
    event.kind = *kind;
    const auto outcome = textOf(*object, "o");
    const auto at = timeOf(*object, "at");
    const auto via = textOf(*object, "via");
    if (!outcome || !at || !via) return std::unexpected(bad("history line: incomplete outcome"));
    const auto o = historyOutcomeNamed(*outcome);
    const auto v = valueIn(kVias, *via);
    if (!o || !v) return std::unexpected(bad("history line: unknown outcome"));
    event.outcome = *o;
    event.at = *at;
    event.via = *v;
    members += 3;
  } else if (auto mark = valueIn(kMarks, *e)) {
    event.type = *mark;
    if (*mark == Type::watch || *mark == Type::back) {
      // Both end up in the same flag, but each mark takes only its own member name: a watch with
      // "rested" is incomplete.
      const auto flag = flagOf(*object, *mark == Type::watch ? "idle" : "rested");
      if (!flag) return std::unexpected(bad("history line: incomplete mark"));
      event.flag = *flag;
      ++members;
    } else if (*mark == Type::away) {
      const auto since = timeOf(*object, "since");
      if (!since) return std::unexpected(bad("history line: incomplete mark"));
      event.at = *since;
      ++members;
    }
  } else {
    return std::unexpected(bad("history line: unknown event"));
  }
  // The needed members were all found above, so a different size means extra ones: a stop with an
  // added "at" has 4 where 3 are due, and is refused.
  if (object->size() != members) return std::unexpected(bad("history line: unknown member"));
  return event;
}

}  // namespace ovela
