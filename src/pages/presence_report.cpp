#include "pages/presence_report.h"

#include <boost/json/object.hpp>

#include "base/json_reader.h"

namespace ovela {
namespace {

Error fault(std::string_view member, std::string_view what) {
  return Error{std::string{member} + ": " + std::string{what}, nullptr};
}

}  // namespace

Result<PresenceReport> parsePresenceReport(std::string_view text) {
  auto object = readJsonObject(text, "presence report", kMaxPresenceReportBytes);
  if (!object) return std::unexpected(object.error());
  PresenceReport report;
  for (const auto& member : *object) {
    const std::string_view key{member.key().data(), member.key().size()};
    if (key == "stream") {
      const auto* stream = member.value().if_string();
      if (!stream) return std::unexpected(fault(key, "must be a string"));
      report.stream.assign(stream->data(), stream->size());
    } else if (key == "front") {
      const auto* front = member.value().if_bool();
      if (!front) return std::unexpected(fault(key, "must be true or false"));
      report.front = *front;
    } else {
      return std::unexpected(fault(key, "unknown member"));
    }
  }
  for (std::string_view required : {"stream", "front"}) {
    if (!object->contains(required)) return std::unexpected(fault(required, "missing"));
  }
  return report;
}

}  // namespace ovela
