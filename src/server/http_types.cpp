/*
 * Builds replies and the text of their heads. The helpers fill in status, fields and body,
 * bodyView shows whichever form the body has as one view, and formatHead combines the reply's
 * fields with those it writes itself. StaticContent owns the file whose descriptor its StaticBody
 * values carry, so it must outlive them.
 */
#include "server/http_types.h"

#include <boost/beast/core/string.hpp>
#include <charconv>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "server/static_file.h"

namespace ovela {

namespace beast = boost::beast;

StaticContent::StaticContent(std::span<const char> bytes, std::string head, std::string folder)
    : bytes_(bytes), head_(std::move(head)), folder_(std::move(folder)) {}

StaticContent::~StaticContent() {
#if !defined(_WIN32)
  if (file_ >= 0) ::close(file_);
#endif
}

StaticBody StaticContent::body() const {
  // Concurrent first callers wait here until file_ is set. A result of -1 counts as made too, so
  // later calls do not try again.
  std::call_once(made_, [this] { file_ = server::makeStaticFile(folder_, head_, bytes_); });
  return {bytes_, file_, file_ >= 0 ? std::string_view{head_} : std::string_view{}};
}

std::string_view Reply::bodyView() const {
  struct View {
    std::string_view operator()(const std::string& text) const { return text; }
    std::string_view operator()(const std::shared_ptr<const std::string>& shared) const {
      // A null pointer reads as an empty body.
      return shared ? std::string_view{*shared} : std::string_view{};
    }
    std::string_view operator()(const StaticBody& fixed) const {
      return {fixed.bytes.data(), fixed.bytes.size()};
    }
  };
  // The view borrows from the body, so it must not be used once the reply is changed or destroyed.
  return std::visit(View{}, body);
}

namespace {

template <class Body>
Reply json(Body body) {
  Reply reply;
  reply.fields.set(http::field::content_type, "application/json");
  reply.body = std::move(body);
  return reply;
}

}  // namespace

Reply jsonReply(std::string body) { return json(std::move(body)); }
Reply jsonReply(std::shared_ptr<const std::string> body) { return json(std::move(body)); }
Reply jsonReply(StaticBody body) { return json(body); }

Reply okReply() { return jsonReply(std::string{R"({"ok":true})"}); }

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

void refuseFraming(http::fields& fields) {
  fields.set("Content-Security-Policy", kFrameAncestors);
  fields.set(http::field::x_frame_options, kFrameOptions);
}

void formatHead(std::string& out, unsigned version, const Reply& reply, std::size_t length,
                bool keepAlive) {
  out.clear();
  out += "HTTP/";
  // The version is major times ten plus minor: 11 gives "1.1" and 10 gives "1.0".
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  // A 64-bit length has at most 20 digits, so to_chars has room for it and its result needs no
  // check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(reply.status)).ptr;
  out.append(digits, end);
  out += ' ';
  out += http::obsolete_reason(reply.status);
  out += "\r\n";
  for (const auto& field : reply.fields) {
    const auto name = field.name();
    // These are skipped because they are written below from the arguments and constants; copying a
    // route's own value would send the field twice.
    if (name == http::field::content_length || name == http::field::connection ||
        name == http::field::x_frame_options ||
        beast::iequals(field.name_string(), "Content-Security-Policy")) {
      continue;
    }
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "Content-Security-Policy: ";
  out += kFrameAncestors;
  out += "\r\nX-Frame-Options: ";
  out += kFrameOptions;
  out += "\r\n";
  out += "Content-Length: ";
  end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  out.append(digits, end);
  out += "\r\n";
  // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so only a departure from
  // that is spelled out.
  if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
  if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

}  // namespace ovela
