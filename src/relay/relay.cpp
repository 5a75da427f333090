#include "relay/relay.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <chrono>

#include "base/error.h"
#include "relay/https_client.h"

namespace ovela {

namespace {

// One limit for a whole exchange, from its start to the end of the body.
constexpr auto kExchangeLimit = std::chrono::seconds{15};
constexpr std::size_t kMaxForwardedBodyBytes = 16 * 1024;
constexpr std::size_t kMaxRelayedBodyBytes = 1 << 20;

struct Route {
  std::string method;
  Result<HttpsTarget> target;
  std::shared_ptr<HttpsClient> client;
};

// Copies one service reply to the browser: the head, then the body piece by
// piece, reading the next piece only once the last one is written, so that
// one exchange holds one piece buffer whatever the length of the body.
class RelayCopy : public std::enable_shared_from_this<RelayCopy> {
 public:
  explicit RelayCopy(std::shared_ptr<ReplyStream> stream) : stream_(std::move(stream)) {}

  void start(const Route& route, http::request<http::string_body> request);

 private:
  void onHead(Result<unsigned> status);
  void readNext();
  void onPiece(Result<std::span<const char>> piece);
  void onWritten(boost::system::error_code ec);
  void end();
  void tear();
  void abandon();

  std::shared_ptr<ReplyStream> stream_;
  std::shared_ptr<HttpsExchange> exchange_;
  std::size_t copied_ = 0;
  bool abandoned_ = false;
};

void RelayCopy::start(const Route& route, http::request<http::string_body> request) {
  std::weak_ptr<RelayCopy> weak = weak_from_this();
  stream_->onClientGone([weak] {
    if (auto self = weak.lock()) self->abandon();
  });
  auto self = shared_from_this();
  exchange_ =
      startHttpsExchange(route.client, stream_->executor(), *route.target, std::move(request),
                         [self](Result<unsigned> status) { self->onHead(status); });
}

void RelayCopy::onHead(Result<unsigned> status) {
  if (abandoned_) return;
  if (!status) {
    stream_->finish(plainError(http::status::bad_gateway, status.error().message));
    stream_.reset();
    exchange_.reset();
    return;
  }
  // Only the status passes back: the service's other headers (length,
  // caching, cookies, coding) describe its own exchange, not ours.
  http::fields fields;
  fields.set(http::field::content_type, "application/json");
  auto self = shared_from_this();
  stream_->writeHead(static_cast<http::status>(*status), std::move(fields),
                     [self](boost::system::error_code ec) { self->onWritten(ec); });
}

void RelayCopy::readNext() {
  auto self = shared_from_this();
  exchange_->readPiece([self](Result<std::span<const char>> piece) { self->onPiece(piece); });
}

void RelayCopy::onPiece(Result<std::span<const char>> piece) {
  if (abandoned_) return;
  // A body that breaks or runs out of time is torn: the status has been
  // sent, and only a failed reply can still say so.
  if (!piece) return tear();
  if (piece->empty()) return end();
  auto part = piece->first(std::min(piece->size(), kMaxRelayedBodyBytes - copied_));
  copied_ += part.size();
  auto self = shared_from_this();
  stream_->writeBody(boost::asio::buffer(part.data(), part.size()),
                     [self](boost::system::error_code ec) { self->onWritten(ec); });
}

void RelayCopy::onWritten(boost::system::error_code ec) {
  if (abandoned_) return;
  if (ec) return tear();
  if (copied_ >= kMaxRelayedBodyBytes) return end();
  readNext();
}

void RelayCopy::end() {
  exchange_->cancel();
  stream_->endBody();
  stream_.reset();
  exchange_.reset();
}

void RelayCopy::tear() {
  exchange_->cancel();
  stream_->abort();
  stream_.reset();
  exchange_.reset();
}

// The browser has gone: the service exchange goes at once. The exchange
// object stays until its last callback (a pending body write may still
// point into its buffer); dropping the stream breaks the loop between the
// stream's callbacks and this copy.
void RelayCopy::abandon() {
  if (abandoned_ || !stream_) return;
  abandoned_ = true;
  if (exchange_) exchange_->cancel();
  stream_.reset();
}

Result<http::request<http::string_body>> buildRequest(const Route& route, const Request& inbound) {
  if (!route.target) return std::unexpected(route.target.error());
  http::verb verb = http::string_to_verb(route.method);
  if (verb == http::verb::unknown)
    return std::unexpected(Error{"unsupported relay method \"" + route.method + "\"", nullptr});
  // Nothing of the inbound head is passed on, and its path and query are
  // not either: the target is fixed.
  http::request<http::string_body> request{verb, route.target->requestPath, 11};
  if (verb == http::verb::post) {
    request.set(http::field::content_type, "application/json");
    request.body() = inbound.body.substr(0, kMaxForwardedBodyBytes);
    request.prepare_payload();
  }
  return request;
}

}  // namespace

Handler proxyNorvex(std::string method, std::string target) {
  auto route = std::make_shared<const Route>(
      Route{std::move(method), parseHttpsTarget(target), HttpsClient::make(kExchangeLimit)});
  return Handler{[route](const Request& inbound) -> Outcome {
    if (inbound.head.method_string() != route->method)
      return plainError(http::status::method_not_allowed, "method not allowed");
    auto request = buildRequest(*route, inbound);
    if (!request) return plainError(http::status::internal_server_error, request.error().message);
    return Deferred{[route, request = std::move(*request)](std::shared_ptr<ReplyStream> stream) {
      std::make_shared<RelayCopy>(std::move(stream))->start(*route, request);
    }};
  }};
}

}  // namespace ovela
