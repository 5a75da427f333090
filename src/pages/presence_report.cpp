/*
 * Parses the two small JSON bodies a page posts, both through readReport, which checks the members
 * strictly and stops at the first fault. Its `withFront` flag decides whether "front" is required
 * or refused.
 */
#include "pages/presence_report.h"

#include <boost/json/object.hpp>

#include "base/json_reader.h"

namespace ovela {
namespace {

Error fault(std::string_view member, std::string_view what) {
  return Error{std::string{member} + ": " + std::string{what}, nullptr};
}

// {"stream":"s7"} and, `withFront`, "front":BOOL; no other member.
Result<PresenceReport> readReport(std::string_view text, std::string_view what, bool withFront) {
  auto object = readJsonObject(text, what, kMaxPresenceReportBytes);
  if (!object) return std::unexpected(object.error());
  PresenceReport report;
  for (const auto& member : *object) {
    const std::string_view key{member.key().data(), member.key().size()};
    if (key == "stream") {
      const auto* stream = member.value().if_string();
      if (!stream) return std::unexpected(fault(key, "must be a string"));
      report.stream.assign(stream->data(), stream->size());
    } else if (key == "front" && withFront) {
      const auto* front = member.value().if_bool();
      if (!front) return std::unexpected(fault(key, "must be true or false"));
      report.front = *front;
    } else {
      // Also reached by "front" in a live request: {"stream":"s7","front":true} fails there with
      // "front: unknown member".
      return std::unexpected(fault(key, "unknown member"));
    }
  }
  // The loop sees only members that are present, and a missing one would leave its default, so an
  // absent "front" would pass for false. An empty "stream" string is accepted here.
  if (!object->contains("stream")) return std::unexpected(fault("stream", "missing"));
  if (withFront && !object->contains("front")) return std::unexpected(fault("front", "missing"));
  return report;
}

}  // namespace

Result<PresenceReport> parsePresenceReport(std::string_view text) {
  return readReport(text, "presence report", true);
}

Result<std::string> parseLiveRequest(std::string_view text) {
  auto report = readReport(text, "live request", false);
  if (!report) return std::unexpected(report.error());
  return std::move(report->stream);
}

}  // namespace ovela
