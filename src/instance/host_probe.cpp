#include "instance/host_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <string>

#include "base/json_syntax.h"

namespace ovela {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// An info record is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kMaxInfoBytes = 4096;

// The exchange as a chain of completions on one single-threaded context;
// the stream's expiry ends whichever step is running when the limit passes.
struct Exchange {
  explicit Exchange(asio::io_context& io) : stream(io) {}

  void start(std::uint16_t port, std::chrono::milliseconds limit) {
    request.method(http::verb::get);
    request.target("/api/info");
    request.version(11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::connection, "close");
    parser.body_limit(kMaxInfoBytes);
    parser.header_limit(kMaxInfoBytes);
    stream.expires_after(limit);
    stream.async_connect(tcp::endpoint{asio::ip::address_v4::loopback(), port},
                         [this](error_code ec) {
                           if (!ec)
                             http::async_write(stream, request, [this](error_code e, auto) {
                               if (!e) read();
                             });
                         });
  }
  void read() {
    http::async_read(stream, buffer, parser, [this](error_code ec, auto) {
      if (!ec)
        answered = parser.get().result() == http::status::ok && isInfoRecord(parser.get().body());
    });
  }

  beast::tcp_stream stream;
  http::request<http::empty_body> request;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  bool answered = false;
};

// The next JSON value of `text` from `at`, which must be valid JSON there:
// returns the index just past it.
std::size_t skipValue(std::string_view text, std::size_t at) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the enclosing object
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return text.size();
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && std::string_view{" \t\n\r"}.find(text[at]) != std::string_view::npos)
    ++at;
  return at;
}

// The members of a top-level JSON object, each name as written (with its
// quotes) mapped to its value as written; empty when `text` is not an object.
std::map<std::string_view, std::string_view> topLevelMembers(std::string_view text) {
  std::map<std::string_view, std::string_view> members;
  std::size_t at = skipSpace(text, 0);
  if (!isValidJson(text) || at >= text.size() || text[at] != '{') return members;
  at = skipSpace(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t nameEnd = skipValue(text, at);
    const std::string_view name = text.substr(at, nameEnd - at);
    const std::size_t valueStart = skipSpace(text, skipSpace(text, nameEnd) + 1);  // past ':'
    const std::size_t valueEnd = skipValue(text, valueStart);
    members.emplace(name, text.substr(valueStart, valueEnd - valueStart));
    at = skipSpace(text, valueEnd);
    if (at < text.size() && text[at] == ',') at = skipSpace(text, at + 1);
  }
  return members;
}

}  // namespace

bool isInfoRecord(std::string_view body) {
  const auto members = topLevelMembers(body);
  const auto isString = [&](std::string_view name) {
    const auto found = members.find(name);
    return found != members.end() && found->second.starts_with('"');
  };
  const auto desktop = members.find("\"desktop\"");
  return desktop != members.end() && desktop->second == "true" && isString("\"arch\"") &&
         isString("\"os\"") && isString("\"version\"");
}

bool answersAsOvela(std::uint16_t port, std::chrono::milliseconds limit) {
  asio::io_context io{1};
  Exchange exchange{io};
  exchange.start(port, limit);
  io.run();
  return exchange.answered;
}

}  // namespace ovela
