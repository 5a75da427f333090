// The reply a route gives in parts, through the ReplyStream it is handed
// when it answers later (the relay): the head with the status and fields the
// route gives, then the body piece by piece as the route writes it. The body
// is framed by the request's version and the status: chunked for HTTP/1.1,
// ended by the connection's close for HTTP/1.0, and left out for a status
// that has no body (1xx, 204, 304).
//
// While the route answers, its session watches the client (session.h) and
// tells the stream when the browser goes away (clientGone), which tells the
// route (onClientGone).
//
// The stream ends by telling its session that the exchange is over, or, when
// the route aborts it, by having the session reset the connection. Nothing
// times a stream out, so it may last as long as its route likes (events over
// minutes); a shutdown lets it run until the route calls endBody, which may
// come while a piece is still on its way: the end then follows the piece.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"
#include "server/server_socket.h"

namespace ovela::server {

// What a streamed reply needs of the session whose exchange it answers.
// Every call is made on the session's context.
class StreamedReplyOwner {
 public:
  virtual Socket& socket() = 0;
  virtual bool closed() const = 0;
  virtual void close() = 0;
  // Ends the connection at once with a reset, for a reply that cannot be
  // completed.
  virtual void reset() = 0;
  // Whether the connection may take another request after this exchange.
  virtual bool keepsAlive() const = 0;
  // The route answers with one whole reply after all.
  virtual void answer(Reply reply) = 0;
  // The reply has ended. `framingAllows`: its body did not end with the
  // connection, so the connection may stay if keepsAlive() agrees.
  virtual void exchangeOver(bool framingAllows) = 0;

 protected:
  ~StreamedReplyOwner() = default;
};

class StreamedReply final : public ReplyStream, public std::enable_shared_from_this<StreamedReply> {
 public:
  // For a request of HTTP `version`, on `owner`'s connection.
  StreamedReply(std::shared_ptr<StreamedReplyOwner> owner, unsigned version);

  // The browser has closed its connection before the exchange ended: the
  // route hears of it once (onClientGone).
  void clientGone();

  asio::any_io_executor executor() override;
  void finish(Reply reply) override;
  void writeHead(http::status status, http::fields fields, Done done) override;
  void writeBody(asio::const_buffer data, Done done) override;
  void endBody() override;
  void abort() override;
  void onClientGone(std::function<void()> callback) override;

 private:
  enum class Framing {
    chunked,     // HTTP/1.1: chunks, then the last chunk
    untilClose,  // HTTP/1.0: the body ends with the connection
    none,        // the status carries no body
  };

  void written(const Done& done, error_code ec);
  void end();
  void abandon(Done done);

  std::shared_ptr<StreamedReplyOwner> owner_;
  unsigned version_;
  Framing framing_ = Framing::untilClose;
  std::optional<http::response<http::empty_body>> head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  // A head or piece is on its way; endBody came while it was.
  bool writing_ = false;
  bool endDue_ = false;
  std::function<void()> clientGone_;
};

}  // namespace ovela::server
