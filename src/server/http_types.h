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
#include <mutex>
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
  // The body as sent was longer: `body` is its first kMaxRequestBodyBytes.
  bool bodyCut = false;
};

// Bytes that outlive every reply (the embedded page, the info record).
// `file`, when not -1, is a file that holds `fileHead` and then the same
// bytes, and can no longer be written (server/static_file.h): the server has
// the kernel send the bytes from it without copying them, and a reply whose
// head is `fileHead` in one call.
struct StaticBody {
  std::span<const char> bytes;
  int file = -1;
  std::string_view fileHead;
};

// Bytes held for the life of the process, for a reply sent often, and on
// Linux the file of its StaticBody (server/static_file.h), made in `folder`
// at the first reply rather than at start-up. `head` is the head that reply
// usually goes out with (formatHead's), which the file keeps before the
// bytes.
class StaticContent {
 public:
  StaticContent(std::span<const char> bytes, std::string head, std::string folder);
  ~StaticContent();
  StaticContent(const StaticContent&) = delete;
  StaticContent& operator=(const StaticContent&) = delete;

  // Safe from any thread.
  StaticBody body() const;

 private:
  std::span<const char> bytes_;
  std::string head_;
  std::string folder_;
  mutable std::once_flag made_;
  mutable int file_ = -1;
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
  // Text the reply owns, a document it shares (the state store's), or bytes
  // that outlive it. None of them is copied on the way to the browser.
  std::variant<std::string, std::shared_ptr<const std::string>, StaticBody> body;
  std::optional<DelayedCall> afterSent;

  std::string_view bodyView() const;
};

// 200, "application/json", body as given.
Reply jsonReply(std::string body);
Reply jsonReply(std::shared_ptr<const std::string> body);
Reply jsonReply(StaticBody body);
// The {"ok":true} reply.
Reply okReply();
// The plain-text error reply: text/plain, nosniff, the message and a line feed.
Reply plainError(http::status status, std::string_view message);

// Set on every reply the host sends: no other site may frame the page or an
// answer (a framed page would let a decoy click reach Quit or the settings).
inline constexpr std::string_view kFrameAncestors = "frame-ancestors 'none'";
inline constexpr std::string_view kFrameOptions = "DENY";
void refuseFraming(http::fields& fields);

// The head of a whole reply of `length` body bytes as the server writes it
// (and as Beast's serializer would): the status line, the reply's fields,
// the framing refusal, Content-Length, and Connection where the version's
// default does not hold.
void formatHead(std::string& out, unsigned version, const Reply& reply, std::size_t length,
                bool keepAlive);

// An exchange that a route answers in parts. Every call must be made on
// executor(); after finish(), endBody() or abort() the stream takes no
// further calls.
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
  // Ends the exchange without completing the body, for a body that cannot
  // be given whole: the connection is reset, so that the browser sees a
  // failed request whatever the framing (a body that ends with the
  // connection would read as whole after an orderly close). A piece still
  // on its way is dropped, and its `done` runs with an error.
  virtual void abort() = 0;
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
