// The request and reply values that pass between the server, the router and
// the routes. A route sees a whole request (head and the body as read) and
// answers with a whole Reply, or takes the exchange over through a
// ReplyStream when its answer arrives later and in parts (the relay).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ovela {

namespace http = boost::beast::http;

// The largest request body a route receives; bytes beyond it are read and
// dropped, so the connection stays usable (the state document's limit).
inline constexpr std::size_t kMaxRequestBodyBytes = 1 << 20;

struct Request {
  http::request_header<> head;
  // At most kMaxRequestBodyBytes of the body as sent.
  std::string body;
};

// Work a reply asks for once it has been written to the browser.
struct DelayedCall {
  std::chrono::milliseconds delay;
  std::function<void()> call;
};

struct Reply {
  http::status status = http::status::ok;
  // Headers besides Content-Length, which the server sets from the body.
  http::fields fields;
  // Either text the reply owns or bytes that outlive it (the embedded page).
  std::variant<std::string, std::span<const char>> body;
  std::optional<DelayedCall> afterSent;

  std::string_view bodyView() const;
};

// 200, "application/json", body as given.
Reply jsonReply(std::string body);
// The {"ok":true} reply.
Reply okReply();
// The plain-text error reply: text/plain, nosniff, the message and a line feed.
Reply plainError(http::status status, std::string_view message);

// An exchange that a route answers in parts. Every call must be made on
// executor(); after finish() or endBody() the stream takes no further calls.
class ReplyStream {
 public:
  using Done = std::function<void(boost::system::error_code)>;
  virtual ~ReplyStream() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  // Answers with one whole reply and ends the exchange.
  virtual void finish(Reply reply) = 0;
  // Starts a reply whose body length is not known in advance; the fields
  // should not hold Content-Length or Transfer-Encoding.
  virtual void writeHead(http::status status, http::fields fields, Done done) = 0;
  // Writes one piece of the body; `data` must stay valid until `done` runs.
  virtual void writeBody(boost::asio::const_buffer data, Done done) = 0;
  // Ends the body normally and hands the connection back to the server.
  virtual void endBody() = 0;
  // `callback` runs once, on executor(), if the browser's connection closes
  // before the exchange ends. It is dropped when the exchange ends.
  virtual void onClientGone(std::function<void()> callback) = 0;
};

// A route's answer that takes the exchange over once the server has the
// stream ready.
struct Deferred {
  std::function<void(std::shared_ptr<ReplyStream>)> start;
};

using Outcome = std::variant<Reply, Deferred>;

// What a route is: a function of the request.
using Handler = std::function<Outcome(const Request&)>;

}  // namespace ovela
