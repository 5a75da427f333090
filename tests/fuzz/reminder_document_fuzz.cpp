// The reminders document's reader: whatever it accepts keeps every rule,
// reads back the same when written out again, and is JSON by the state
// store's own test; white space around a document changes nothing.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_syntax.h"
#include "reminders/reminder_document.h"
#include "require.h"

namespace {

namespace json = boost::json;
using namespace ovela;
using ovela::test::require;

// A fixed present, so that an input gets the same verdict on every run; the time windows below are
// measured from it.
const WallTime kNow{std::chrono::milliseconds{1766650000000}};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é", stored as C3 A9, counts
// as one. Malformed UTF-8 is not detected.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool goodText(std::string_view text, bool mayBeEmpty) {
  return (mayBeEmpty || !text.empty()) && codePoints(text) <= kMaxMomentText;
}

// States the rules anew from the parsed result alone, so that a limit the reader failed to apply
// shows up here.
void requireRules(const ReminderDocument& document) {
  require(document.moments.size() <= kMaxMoments);
  for (std::size_t i = 0; i < document.moments.size(); ++i) {
    const Moment& m = document.moments[i];
    // Each moment is compared with those before it: a kind may occur once in a document.
    for (std::size_t j = 0; j < i; ++j) require(document.moments[j].kind != m.kind);
    // A moment with allowed spans may lie as far ahead as the spans themselves; without them the
    // other limit holds.
    require(m.at >= kNow - kMomentsBefore &&
            m.at <= kNow + (m.allowed ? kAllowedAfter : kMomentsAfter));
    require(!m.allowed || isRecurring(m.kind));
    if (m.allowed) {
      require(m.allowed->size() <= kMaxAllowedSpans);
      for (std::size_t s = 0; s < m.allowed->size(); ++s) {
        const AllowedSpan& span = (*m.allowed)[s];
        require(span.from >= kNow - kMomentsBefore && span.to <= kNow + kAllowedAfter);
        // Spans are non-empty, in order and do not overlap, though they may touch: 10-20 then
        // 20-30 passes, 10-20 then 19-30 does not.
        require(span.from < span.to && (s == 0 || (*m.allowed)[s - 1].to <= span.from));
      }
    }
    require(goodText(m.title, false) && goodText(m.body, true));
    const bool recurring = isRecurring(m.kind);
    const bool withDone = recurring || m.kind == MomentKind::tears;
    // Period and postpone come together: both positive for a recurring kind, neither for the rest.
    require(recurring == (m.period.count() > 0) && recurring == (m.postpone.count() > 0));
    require(m.period <= kMaxMomentPeriod && m.postpone <= kMaxMomentPeriod);
    // Labels follow the kind: recurring kinds have both, tears only the done label, and the others
    // must have them empty rather than merely unused.
    require(withDone ? goodText(m.doneLabel, false) : m.doneLabel.empty());
    require(recurring ? goodText(m.laterLabel, false) : m.laterLabel.empty());
  }
}

// The document written as the page would send it.
std::string write(const ReminderDocument& document) {
  json::array moments;
  for (const Moment& m : document.moments) {
    json::object out{{"kind", kindName(m.kind)},
                     {"at", m.at.time_since_epoch().count()},
                     {"title", m.title},
                     {"body", m.body}};
    if (isRecurring(m.kind)) {
      out["period"] = m.period.count();
      out["postpone"] = m.postpone.count();
      out["actions"] = json::object{{"done", m.doneLabel}, {"later", m.laterLabel}};
      // A missing list is left out while an empty one is written as [], so the two stay distinct
      // in the text that is read back.
      if (m.allowed) {
        json::array spans;
        for (const AllowedSpan& span : *m.allowed) {
          spans.push_back(json::array{span.from.time_since_epoch().count(),
                                      span.to.time_since_epoch().count()});
        }
        out["allowed"] = std::move(spans);
      }
    } else if (m.kind == MomentKind::tears) {
      out["actions"] = json::object{{"done", m.doneLabel}};
    }
    moments.push_back(std::move(out));
  }
  return json::serialize(json::object{
      {"notify", document.notify}, {"holdBreaks", document.holdBreaks}, {"moments", moments}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  auto read = parseReminderDocument(text, kNow);

  // Checked in one direction only: what readJson() takes must pass the syntax test, but it may
  // refuse text that passes.
  if (readJson(text, "document")) require(isValidJson(text));
  // The added space and newline make the text two bytes longer, so an input closer to the limit
  // than that could be refused for its size alone.
  if (size + 2 <= kMaxReminderDocumentBytes) {
    auto spaced = parseReminderDocument(" " + std::string{text} + "\n", kNow);
    require(spaced.has_value() == read.has_value());
    if (read) require(*spaced == *read);
  }
  if (!read) {
    // A refusal must say why.
    require(!read.error().message.empty());
    return 0;
  }
  require(isValidJson(text));
  requireRules(*read);
  const std::string again = write(*read);
  // Escapes written out may make a full document longer than the limit.
  if (again.size() <= kMaxReminderDocumentBytes) {
    auto reread = parseReminderDocument(again, kNow);
    require(reread.has_value() && *reread == *read);
  }
  return 0;
}
