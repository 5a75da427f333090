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
#include <string>

#include "base/json_reader.h"
#include "platform/peer_owner.h"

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
      if (ec || parser.get().result() != http::status::ok || !isInfoRecord(parser.get().body()))
        return;
      // Any user may listen on a port of 127.0.0.1 and answer as Ovela; a
      // host keeps the connection until it is closed, so its socket is
      // there to ask about once the answer has come.
      answered = peerIsOwnUser(stream.socket().native_handle()).has_value();
    });
  }

  beast::tcp_stream stream;
  http::request<http::empty_body> request;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  bool answered = false;
};

}  // namespace

bool isInfoRecord(std::string_view body) {
  const auto record = readJsonObject(body, "info record", kMaxInfoBytes);
  if (!record) return false;
  const auto isString = [&](std::string_view name) {
    const auto* value = record->if_contains(name);
    return value && value->is_string();
  };
  const auto* desktop = record->if_contains("desktop");
  return desktop && desktop->is_bool() && desktop->get_bool() && isString("arch") &&
         isString("os") && isString("version");
}

bool answersAsOvela(std::uint16_t port, std::chrono::milliseconds limit) {
  asio::io_context io{1};
  Exchange exchange{io};
  exchange.start(port, limit);
  io.run();
  return exchange.answered;
}

}  // namespace ovela
