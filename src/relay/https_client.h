// The relay's HTTPS/1.1 client. An HttpsClient holds one TLS context that
// trusts the system's store (OpenSSL's default verify paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR) and is shared by any number of concurrent
// exchanges. An HttpsExchange sends one request to a fixed target and hands
// its reply back as a status and then body pieces, read through one small
// fixed buffer on demand, so its memory does not grow with the body. It asks
// for no content coding, follows no redirect and keeps no connection.
// One time limit covers the whole exchange, from the start to the end of the
// body; cancel() abandons it at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http_types.h"

namespace ovela {

// The largest reply head the client reads; a larger one fails the exchange.
inline constexpr std::size_t kMaxReplyHeadBytes = 64 * 1024;
// The size of the buffer that body pieces are read into.
inline constexpr std::size_t kBodyPieceBytes = 16 * 1024;

// An absolute https URL, taken apart for connecting and for the request line.
struct HttpsTarget {
  std::string url;          // as given, for messages
  std::string host;         // name or IP address, without brackets
  std::string port;         // "443" when the URL names none
  std::string hostHeader;   // host and port as the URL writes them
  std::string requestPath;  // path and query, "/" when empty
  bool hostIsAddress = false;
};

// Parses `url` with Boost.URL; only absolute https URLs with a host, and
// without user information or fragment, are taken.
Result<HttpsTarget> parseHttpsTarget(std::string_view url);

class HttpsClient {
 public:
  // A client whose exchanges each run within `limit`. Its TLS context, with
  // certificate verification against the system store, is made at its first
  // exchange, which fails when the context cannot be made; making the client
  // itself cannot fail.
  static std::shared_ptr<HttpsClient> make(std::chrono::milliseconds limit);

  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  ~HttpsClient();
  Impl& impl() { return *impl_; }
  std::chrono::milliseconds limit() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// One request and the reading of its reply. Every call, and every callback,
// runs on the executor given to start().
class HttpsExchange {
 public:
  // The reply's status (from 200 to 599: interim replies are skipped), or
  // why the exchange failed before the reply head.
  using HeadDone = std::function<void(Result<unsigned>)>;
  // The next piece of the body; an empty piece is the end of the body; an
  // error ends it early (broken connection, time limit, cancel()).
  using PieceDone = std::function<void(Result<std::span<const char>>)>;

  virtual ~HttpsExchange() = default;
  // Reads the next body piece; the piece stays valid until the next call.
  virtual void readPiece(PieceDone done) = 0;
  // Abandons the exchange: the connection and the timer go, and pending
  // callbacks run with an error (a pending head callback too).
  virtual void cancel() = 0;
};

// Starts one exchange of `client` on `executor`: resolves the target's host,
// connects to each address in turn, does the TLS handshake with SNI and
// verification of the certificate and the host name, writes `request`
// (whose Host header is set here) and reads the reply head.
std::shared_ptr<HttpsExchange> startHttpsExchange(std::shared_ptr<HttpsClient> client,
                                                  boost::asio::any_io_executor executor,
                                                  const HttpsTarget& target,
                                                  http::request<http::string_body> request,
                                                  HttpsExchange::HeadDone done);

}  // namespace ovela
