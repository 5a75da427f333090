#include "app/autostart_route.h"

#include "desktop/autostart.h"

namespace ovela {
namespace {

Reply enabledReply(bool enabled) {
  return jsonReply(enabled ? std::string{R"({"enabled":true})"} : R"({"enabled":false})");
}

void skipSpace(std::string_view& text) {
  while (!text.empty() && std::string_view{" \t\n\r"}.find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
}

// Takes `token` from the front of `text` after any JSON white space.
bool take(std::string_view& text, std::string_view token) {
  skipSpace(text);
  if (!text.starts_with(token)) return false;
  text.remove_prefix(token.size());
  return true;
}

}  // namespace

std::optional<bool> parseAutostartBody(std::string_view body) {
  if (!take(body, "{") || !take(body, R"("enabled")") || !take(body, ":")) return std::nullopt;
  std::optional<bool> enabled;
  if (take(body, "true")) {
    enabled = true;
  } else if (take(body, "false")) {
    enabled = false;
  }
  if (!enabled || !take(body, "}")) return std::nullopt;
  skipSpace(body);
  if (!body.empty()) return std::nullopt;
  return enabled;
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
  return enabledReply(*enabled);
}

}  // namespace ovela
