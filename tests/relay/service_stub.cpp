#include "service_stub.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ovela::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so serve still reaches its
// closing count after a failed handshake or read.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The tests start host processes; a listener they inherited would outlive
// the stub and keep its port taken.
void keepFromChildren(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

char stubPatternByte(std::size_t i) { return static_cast<char>('a' + i % 26); }

// `mu` guards the answer, the requests and both counts, which the stub's thread shares with the
// tests.
struct ServiceStub::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  StubAnswer answer;
  std::vector<StubRequest> requests;
  std::size_t accepted = 0;
  std::size_t closed = 0;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);
  // Whether the connection is to close at once rather than wait for the peer.
  asio::awaitable<bool> answerRequest(ssl::stream<tcp::socket>& stream, const StubRequest& request);
  // The condition is evaluated with `mu` held. It may read the guarded fields directly but must
  // not call the public getters, which lock the same non-recursive mutex.
  template <class F>
  bool waitFor(std::chrono::milliseconds limit, F condition) const {
    std::unique_lock lock{mu};
    return changed.wait_for(lock, limit, condition);
  }
};

asio::awaitable<void> ServiceStub::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    keepFromChildren(socket.native_handle());
    {
      // Counted before the handshake, so a client that rejects the certificate is counted too.
      std::lock_guard lock{mu};
      ++accepted;
    }
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

// One connection: one request and its answer, then it waits for the peer to
// close, so that the tests see when the host lets go of the connection.
asio::awaitable<void> ServiceStub::Impl::serve(tcp::socket socket) {
  ssl::stream<tcp::socket> stream{std::move(socket), tls};
  auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
  if (!handshakeError) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 << 20);
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    (void)n;
    if (!readError) {
      const auto& message = parser.get();
      StubRequest request{
          std::string{message.method_string()}, std::string{message.target()}, {}, message.body()};
      for (const auto& field : message)
        request.headers.emplace_back(std::string{field.name_string()}, std::string{field.value()});
      {
        std::lock_guard lock{mu};
        requests.push_back(request);
      }
      // Announced before the answer is written, so a test can act while the stub is still in its
      // delay before the head.
      changed.notify_all();
      // Closes the TCP socket without a TLS shutdown, so the client sees the stream break off.
      if (co_await answerRequest(stream, request)) stream.next_layer().close();
    }
    // Wait for the peer: a read ends with an error once it has closed.
    char scratch[512];
    // Reads below the TLS layer, where even a TLS closing message is just bytes to discard; the
    // end of the socket is what ends the loop.
    while (stream.next_layer().is_open()) {
      auto [ec, got] =
          co_await stream.next_layer().async_read_some(asio::buffer(scratch), kNoThrow);
      (void)got;
      if (ec) break;
    }
  }
  {
    std::lock_guard lock{mu};
    ++closed;
  }
  changed.notify_all();
}

asio::awaitable<bool> ServiceStub::Impl::answerRequest(ssl::stream<tcp::socket>& stream,
                                                       const StubRequest& request) {
  StubAnswer a;
  {
    // A copy, so that the lock is not held across a co_await and a later setAnswer does not change
    // a reply that is under way.
    std::lock_guard lock{mu};
    a = answer;
  }
  if (a.echo) a.body = request.body;
  if (a.delayBeforeHead.count() > 0) {
    asio::steady_timer timer{io, a.delayBeforeHead};
    co_await timer.async_wait(kNoThrow);
  }
  std::size_t length = a.body.size() + a.patternBytes;
  // A body to be cut short is announced 1000000 bytes too long, or loses its last chunk, so the
  // reader keeps expecting more.
  const bool cutShort = a.stallAfterBody || a.closeAfterBody;
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " Stub\r\n";
  for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
  if (a.chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += "Content-Length: " + std::to_string(length + (cutShort ? 1000000 : 0)) + "\r\n";
  head += "\r\n";
  head.insert(0, a.beforeHead);

  auto send = [&](std::string_view bytes) -> asio::awaitable<bool> {
    // In chunked framing a chunk of size zero ends the body, so an empty piece must not be
    // written. A full piece of 7001 bytes gets the size line "1b59".
    if (bytes.empty()) co_return true;
    std::string framed{bytes};
    if (a.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      framed = size + framed + "\r\n";
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(framed), kNoThrow);
    (void)n;
    co_return !ec;
  };
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
  (void)n;
  if (ec || !co_await send(a.body)) co_return false;
  // Pieces of an odd size, so that no limit of the reader falls on a piece's edge.
  constexpr std::size_t kPieceBytes = 7001;
  std::string piece;
  // 20000 bytes, for example, go out as 7001, 7001 and 5998.
  for (std::size_t at = 0; at < a.patternBytes;) {
    piece.clear();
    for (std::size_t i = 0; i < kPieceBytes && at < a.patternBytes; ++i)
      piece += stubPatternByte(at++);
    if (!co_await send(piece)) co_return false;
  }
  if (a.chunked && !cutShort) {
    auto [endError, m] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kNoThrow);
    (void)endError;
    (void)m;
  }
  co_return a.closeAfterBody;
}

ServiceStub::ServiceStub(const std::string& certDir, const std::string& certName,
                         std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(certDir + "/" + certName + ".pem");
  impl_->tls.use_private_key_file(certDir + "/" + certName + ".key", ssl::context::pem);
  tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), port};
  impl_->acceptor.open(endpoint.protocol());
  keepFromChildren(impl_->acceptor.native_handle());
  // Has to be set before bind. It lets a new stub take a fixed port while old connections on it
  // are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, or run() would find no work and return at once.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread{[this] { impl_->io.run(); }};
}

ServiceStub::~ServiceStub() {
  // Stopping drops pending timers and reads, so join does not wait for a stalled answer. The
  // thread has to end before `impl_` is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ServiceStub::port() const { return impl_->acceptor.local_endpoint().port(); }

void ServiceStub::setAnswer(StubAnswer answer) {
  std::lock_guard lock{impl_->mu};
  impl_->answer = std::move(answer);
}

std::vector<StubRequest> ServiceStub::requests() const {
  std::lock_guard lock{impl_->mu};
  return impl_->requests;
}

std::size_t ServiceStub::connectionsAccepted() const {
  std::lock_guard lock{impl_->mu};
  return impl_->accepted;
}

std::size_t ServiceStub::connectionsClosed() const {
  std::lock_guard lock{impl_->mu};
  return impl_->closed;
}

bool ServiceStub::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->requests.size() >= count; });
}

bool ServiceStub::waitForClosed(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->closed >= count; });
}

namespace {
struct CertDir {
  std::string path;
  CertDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovela-relay-certs-XXXXXX");
    // mkdtemp writes the final name over the X characters in place, so `path` is copied
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    std::string command = "sh '" OVELA_MAKE_CERTS "' '" + path + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_certs.sh failed");
  }
  ~CertDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};
}  // namespace

const std::string& testCertDir() {
  // Made at the first call and shared by all later ones, so the stubs' certificates and the
  // authority in the trust path come from the same run of the script.
  static CertDir dir;
  return dir.path;
}

}  // namespace ovela::test
