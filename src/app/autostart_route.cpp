/*
 * Answers the GET and PUT of the login start in one fixed JSON form. A PUT body must pass
 * parseAutostartBody before setAutostart runs, so a refused body changes nothing.
 */
#include "app/autostart_route.h"

#include "base/json_reader.h"
#include "desktop/autostart.h"

namespace ovela {
namespace {

// {"enabled":false} with room for white space.
constexpr std::size_t kMaxAutostartBodyBytes = 1024;

Reply enabledReply(bool enabled) {
  return jsonReply(enabled ? std::string{R"({"enabled":true})"} : R"({"enabled":false})");
}

}  // namespace

std::optional<bool> parseAutostartBody(std::string_view body) {
  const auto object = readJsonObject(body, "autostart body", kMaxAutostartBodyBytes);
  // The size test refuses extra members: {"enabled":true,"x":1} holds two and gives nullopt,
  // although its `enabled` is valid.
  if (!object || object->size() != 1) return std::nullopt;
  const auto* enabled = object->if_contains("enabled");
  if (!enabled || !enabled->is_bool()) return std::nullopt;
  return enabled->get_bool();
}

Reply autostartState() {
  auto enabled = autostartEnabled();
  if (!enabled) return plainError(http::status::internal_server_error, enabled.error().message);
  return enabledReply(*enabled);
}

Reply changeAutostart(const Request& request) {
  const auto enabled = parseAutostartBody(request.body);
  if (!enabled) return plainError(http::status::bad_request, kAutostartBodyMessage);
  if (auto changed = setAutostart(*enabled); !changed) {
    return plainError(http::status::internal_server_error, changed.error().message);
  }
  // The answer repeats the requested value once setAutostart has succeeded; the entry is not read
  // again.
  return enabledReply(*enabled);
}

}  // namespace ovela
