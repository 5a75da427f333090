#include "relay/https_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/close_on_exec.h"
#include "libraries/openssl.h"

namespace ovela {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Result<HttpsTarget> parseHttpsTarget(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(
        Error{"invalid target URL \"" + std::string{url} + "\": " + std::string{why}, nullptr});
  };
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return bad(parsed.error().message());
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::https) return bad("scheme is not https");
  if (u.host_type() == urls::host_type::none || u.host_type() == urls::host_type::ipvfuture ||
      u.encoded_host().empty())
    return bad("no usable host");
  if (u.has_userinfo()) return bad("user information is not allowed");
  if (u.has_fragment()) return bad("a fragment is not allowed");
  if (u.has_port() && (u.port().empty() || u.port_number() == 0))
    return bad("port is not a number from 1 to 65535");

  HttpsTarget target;
  target.url = std::string{url};
  target.host = u.host_address();
  target.port = u.has_port() ? std::string{u.port()} : "443";
  target.hostHeader = std::string{u.encoded_host_and_port()};
  target.requestPath = std::string{u.encoded_target()};
  if (target.requestPath.empty() || target.requestPath.front() != '/')
    target.requestPath.insert(0, "/");
  target.hostIsAddress =
      u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
  return target;
}

namespace {

// OpenSSL fills a certificate's cache of decoded extensions (key ids,
// constraints, fingerprint) on its first use in a verification and then
// publishes it with a lock-free flag. Filling it here for every certificate
// the trust store loaded, while the context is still private to one thread,
// leaves concurrent handshakes only reading the shared certificates; it also
// lets the thread checker, which cannot see the atomics inside libcrypto,
// see the hand-over through the once-flag. It costs under a millisecond for
// the system's anchors, once.
void settleTrustedCertificates(ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate != nullptr) X509_check_purpose(certificate, -1, 0);
  }
}

}  // namespace

// The TLS context is made at the first exchange, not with the client:
// loading the system's trust store takes tens of milliseconds and a few
// megabytes, which a host that never relays should not pay at start-up.
struct HttpsClient::Impl {
  std::chrono::milliseconds limit{};
  std::once_flag made;
  std::unique_ptr<ssl::context> context;
  std::string failure;

  // The shared context; throws when it cannot be made.
  ssl::context& tls() {
    std::call_once(made, [this] {
      if (auto loaded = loadLibrary(openssl); !loaded) {
        failure = "creating TLS context: " + loaded.error().message;
        return;
      }
      try {
        auto fresh = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(fresh->native_handle(), TLS1_2_VERSION);
        fresh->set_default_verify_paths();
        fresh->set_verify_mode(ssl::verify_peer);
        settleTrustedCertificates(*fresh);
        context = std::move(fresh);
      } catch (const boost::system::system_error& e) {
        failure = std::string{"creating TLS context: "} + e.what();
      }
    });
    if (!context) throw std::runtime_error(failure);
    return *context;
  }
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;
std::chrono::milliseconds HttpsClient::limit() const { return impl_->limit; }

std::shared_ptr<HttpsClient> HttpsClient::make(std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  impl->limit = limit;
  return std::make_shared<HttpsClient>(std::move(impl));
}

namespace {

class Exchange final : public HttpsExchange, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<HttpsClient> client, asio::any_io_executor executor,
           const HttpsTarget& target, http::request<http::string_body> request)
      : client_(std::move(client)),
        executor_(executor),
        resolver_(executor),
        stream_(executor, client_->impl().tls()),
        timer_(executor),
        target_(target),
        method_(request.method_string()),
        request_(std::move(request)) {}

  void run(HeadDone done);
  void readPiece(PieceDone done) override;
  void cancel() override;

 private:
  bool setUpTls();
  void onResolved(error_code ec, const tcp::resolver::results_type& results);
  void onConnected(error_code ec);
  void onHandshake(error_code ec);
  void onWritten(error_code ec);
  void readHead();
  void onHead(error_code ec);
  void onPiece(error_code ec, PieceDone done);
  void failHead(std::string_view step, error_code ec);
  void close();
  Error errorFor(std::string_view step, error_code ec);

  std::shared_ptr<HttpsClient> client_;
  asio::any_io_executor executor_;
  tcp::resolver resolver_;
  ssl::stream<tcp::socket> stream_;
  asio::steady_timer timer_;
  HttpsTarget target_;
  std::string method_;
  http::request<http::string_body> request_;
  // Holds the reply head while it is parsed, then whatever one read brings.
  beast::flat_buffer buffer_{kMaxReplyHeadBytes + kBodyPieceBytes};
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::array<char, kBodyPieceBytes> piece_{};
  HeadDone headDone_;
  bool timedOut_ = false;
  bool cancelled_ = false;
};

void Exchange::run(HeadDone done) {
  headDone_ = std::move(done);
  auto self = shared_from_this();
  timer_.expires_after(client_->limit());
  timer_.async_wait([self](error_code ec) {
    if (ec) return;
    self->timedOut_ = true;
    self->close();
  });
  if (!setUpTls()) {
    asio::post(executor_, [self] { self->failHead("setting up TLS", {}); });
    return;
  }
  resolver_.async_resolve(target_.host, target_.port,
                          [self](error_code ec, const tcp::resolver::results_type& results) {
                            self->onResolved(ec, results);
                          });
}

// SNI carries only names (never addresses); the certificate must name the
// host itself, as a DNS name or as an IP address.
bool Exchange::setUpTls() {
  SSL* ssl = stream_.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (target_.hostIsAddress) return X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, target_.host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), target_.host.size()) == 1;
}

void Exchange::onResolved(error_code ec, const tcp::resolver::results_type& results) {
  if (ec) return failHead("resolving " + target_.host, ec);
  auto self = shared_from_this();
  asio::async_connect(stream_.lowest_layer(), results,
                      [self](error_code e, const tcp::endpoint&) { self->onConnected(e); });
}

void Exchange::onConnected(error_code ec) {
  if (ec) return failHead("connecting", ec);
  // Asio opens its sockets without SOCK_CLOEXEC.
  keepFromChildren(static_cast<std::intptr_t>(stream_.lowest_layer().native_handle()));
  auto self = shared_from_this();
  stream_.async_handshake(ssl::stream_base::client, [self](error_code e) { self->onHandshake(e); });
}

void Exchange::onHandshake(error_code ec) {
  if (ec) return failHead("TLS handshake", ec);
  auto self = shared_from_this();
  http::async_write(stream_, request_, [self](error_code e, std::size_t) { self->onWritten(e); });
}

void Exchange::onWritten(error_code ec) {
  if (ec) return failHead("writing request", ec);
  request_ = {};  // the forwarded body is no longer needed
  readHead();
}

void Exchange::readHead() {
  // Reads are as large as the buffer's free room (at least 512 bytes); room
  // for a whole piece keeps the body from trickling through in small bits.
  buffer_.reserve(kBodyPieceBytes);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxReplyHeadBytes));
  // The relay stops reading at its own limit; the parser must not refuse a
  // long body up front from its Content-Length.
  parser_->body_limit(boost::none);
  auto self = shared_from_this();
  http::async_read_header(stream_, buffer_, *parser_,
                          [self](error_code e, std::size_t) { self->onHead(e); });
}

void Exchange::onHead(error_code ec) {
  if (ec) return failHead("reading reply head", ec);
  unsigned status = parser_->get().result_int();
  // Interim replies (100 Continue, 103 Early Hints) precede the real one; a
  // switch of protocols was never asked for.
  if (status == 101) return failHead("reading reply head", http::error::bad_status);
  // HTTP's statuses run from 100 to 599; no browser can be given another.
  if (status < 100 || status > 599) {
    return failHead("reading reply head: status " + std::to_string(status),
                    http::error::bad_status);
  }
  if (status >= 100 && status < 200) return readHead();
  if (auto done = std::exchange(headDone_, nullptr)) done(status);
}

void Exchange::readPiece(PieceDone done) {
  auto self = shared_from_this();
  if (!parser_ || !parser_->is_header_done() || cancelled_ || timedOut_ ||
      !stream_.lowest_layer().is_open()) {
    asio::post(executor_, [self, done = std::move(done)] {
      done(std::unexpected(self->errorFor("reading reply body", asio::error::not_connected)));
    });
    return;
  }
  if (parser_->is_done()) {
    close();
    asio::post(executor_, [done = std::move(done)] { done(std::span<const char>{}); });
    return;
  }
  auto& body = parser_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  body.more = true;
  http::async_read_some(stream_, buffer_, *parser_,
                        [self, done = std::move(done)](error_code ec, std::size_t) mutable {
                          self->onPiece(ec, std::move(done));
                        });
}

void Exchange::onPiece(error_code ec, PieceDone done) {
  if (ec == http::error::need_buffer) ec = {};  // the piece buffer is full
  if (ec) {
    close();
    return done(std::unexpected(errorFor("reading reply body", ec)));
  }
  std::size_t got = piece_.size() - parser_->get().body().size;
  if (got == 0) return readPiece(std::move(done));  // only framing was read
  done(std::span<const char>{piece_.data(), got});
}

void Exchange::cancel() {
  cancelled_ = true;
  close();
}

void Exchange::failHead(std::string_view step, error_code ec) {
  close();
  if (auto done = std::exchange(headDone_, nullptr)) done(std::unexpected(errorFor(step, ec)));
}

// The connection is never reused, so it is closed without a TLS shutdown,
// which could wait on the service.
void Exchange::close() {
  error_code ignored;
  resolver_.cancel();
  stream_.lowest_layer().close(ignored);
  timer_.cancel();
}

Error Exchange::errorFor(std::string_view step, error_code ec) {
  std::string message = method_ + " " + target_.url + ": " + std::string{step} + ": ";
  if (timedOut_) {
    message += "timed out after " + std::to_string(client_->limit().count()) + " ms";
  } else if (cancelled_) {
    message += "abandoned";
  } else if (!ec) {
    message += "failed";
  } else {
    message += ec.message();
    long verify = SSL_get_verify_result(stream_.native_handle());
    if (ec.category() == asio::error::get_ssl_category() && verify != X509_V_OK) {
      message += " (";
      message += X509_verify_cert_error_string(verify);
      message += ")";
    }
  }
  return Error{std::move(message), nullptr};
}

// Stands for an exchange that could not begin.
class FailedExchange final : public HttpsExchange {
 public:
  FailedExchange(asio::any_io_executor executor, Error error)
      : executor_(std::move(executor)), error_(std::move(error)) {}
  void readPiece(PieceDone done) override {
    asio::post(executor_, [done = std::move(done), e = error_] { done(std::unexpected(e)); });
  }
  void cancel() override {}

 private:
  asio::any_io_executor executor_;
  Error error_;
};

}  // namespace

std::shared_ptr<HttpsExchange> startHttpsExchange(std::shared_ptr<HttpsClient> client,
                                                  asio::any_io_executor executor,
                                                  const HttpsTarget& target,
                                                  http::request<http::string_body> request,
                                                  HttpsExchange::HeadDone done) {
  request.version(11);
  request.target(target.requestPath);
  request.set(http::field::host, target.hostHeader);
  std::string method{request.method_string()};
  try {
    auto exchange =
        std::make_shared<Exchange>(std::move(client), executor, target, std::move(request));
    exchange->run(std::move(done));
    return exchange;
  } catch (const std::exception& e) {  // OpenSSL could not make the connection's state
    Error error{method + " " + target.url + ": setting up TLS: " + e.what(), nullptr};
    asio::post(executor, [done = std::move(done), error] { done(std::unexpected(error)); });
    return std::make_shared<FailedExchange>(executor, std::move(error));
  }
}

}  // namespace ovela
