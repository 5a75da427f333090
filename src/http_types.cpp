#include "http_types.h"

namespace ovela {

std::string_view Reply::bodyView() const {
  if (const auto* text = std::get_if<std::string>(&body)) return *text;
  const auto& bytes = std::get<std::span<const char>>(body);
  return {bytes.data(), bytes.size()};
}

Reply jsonReply(std::string body) {
  Reply reply;
  reply.fields.set(http::field::content_type, "application/json");
  reply.body = std::move(body);
  return reply;
}

Reply okReply() { return jsonReply(R"({"ok":true})"); }

Reply plainError(http::status status, std::string_view message) {
  Reply reply;
  reply.status = status;
  reply.fields.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.fields.set("X-Content-Type-Options", "nosniff");
  std::string body{message};
  body += '\n';
  reply.body = std::move(body);
  return reply;
}

}  // namespace ovela
