/*
 * Sends HTTP requests over loopback TCP sockets and cuts the answers back into whole replies.
 * Bytes from the socket pass through `fill` into `buffer_`, and the reads take theirs from its
 * front, so what one read leaves over is there for the next. `takeReply` does the framing and
 * pulls in more bytes through callbacks, which lets `receive` run it on a live connection and
 * `parseReply` on a fixed string. A reading method turns its limit into one deadline at the start,
 * so many small arrivals cannot stretch the wait.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <utility>

namespace ovela::test {
namespace {

using Clock = std::chrono::steady_clock;

// `tolower` takes an int that must be EOF or fit an unsigned char, hence the inner cast: a byte
// above 127 in a signed char would be negative.
std::string lower(std::string_view text) {
  std::string out{text};
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A number in `text` up to the first byte that is not a digit of `base`.
std::optional<std::size_t> number(std::string_view text, int base) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Leading blanks, a sign or a value too large for `size_t` give nullopt, not a partial number.
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// The value of field `name` (lower case), or empty.
std::string fieldOf(const Reply& reply, const std::string& name) {
  const auto it = reply.headers.find(name);
  return it == reply.headers.end() ? std::string{} : lower(it->second);
}

// The status line and fields of `head` (which ends in the CRLF of its last
// line); nullopt when it is not an HTTP/1 reply.
std::optional<Reply> parseHead(std::string_view head) {
  // Twelve bytes are the shortest text with a full status, as in "HTTP/1.1 200"; the check keeps
  // `substr(9, 3)` below within bounds.
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return std::nullopt;
  Reply reply;
  reply.head = head;
  reply.status = static_cast<int>(number(head.substr(9, 3), 10).value_or(0));
  // Starts after the status line. As `head` ends in a CRLF, the searches here find one; with no
  // fields, `at` equals the size at once and the loop is skipped.
  for (auto at = head.find("\r\n") + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    reply.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  const std::string connection = fieldOf(reply, "connection");
  reply.closes =
      connection == "close" || (head.starts_with("HTTP/1.0") && connection != "keep-alive");
  return reply;
}

// Takes one reply off the front of `buffer`. `more` appends what has come
// since and returns false once nothing more will come; `ended` tells
// whether that is because the peer closed, which ends a body that has
// neither a length nor chunks.
template <class More, class Ended>
std::optional<Reply> takeReply(std::string& buffer, bool headOnly, More more, Ended ended) {
  // Where `text` stands from `from` on, once it has come.
  auto find = [&](std::string_view text, std::size_t from) -> std::optional<std::size_t> {
    // Searches again after each arrival. Positions are kept as offsets because an append may move
    // the buffer's storage, so no view into it may be held across `more()`.
    for (;;) {
      if (const auto at = buffer.find(text, from); at != std::string::npos) return at;
      if (!more()) return std::nullopt;
    }
  };
  auto have = [&](std::size_t size) {
    while (buffer.size() < size) {
      if (!more()) return false;
    }
    return true;
  };

  const auto headEnd = find("\r\n\r\n", 0);
  if (!headEnd) return std::nullopt;
  // The + 2 keeps the CRLF of the last line, and `at` then skips the empty line too. For "HTTP/1.1
  // 200 OK", "A: b" and the empty line, `headEnd` is 21, the head is 23 bytes and the body starts
  // at 25.
  auto reply = parseHead(std::string_view{buffer}.substr(0, *headEnd + 2));
  if (!reply) return std::nullopt;
  std::size_t at = *headEnd + 4;
  // These replies have no body whatever their fields say; waiting for one would run into the
  // deadline or swallow the next reply.
  if (headOnly || reply->status < 200 || reply->status == 204 || reply->status == 304) {
    buffer.erase(0, at);
    return reply;
  }
  // Chunking is tested before Content-Length and so wins when both are present. The last coding
  // decides, so "gzip, chunked" counts too, and the body stays gzipped.
  if (fieldOf(*reply, "transfer-encoding").ends_with("chunked")) {
    for (;;) {
      const auto lineEnd = find("\r\n", at);
      if (!lineEnd) return std::nullopt;
      // Parsing stops at the first byte that is not a hex digit, so an extension after ";" is
      // ignored. With "5", "hello", "0" and an empty line from offset 0, the data starts at 3, the
      // next size line at 10, and the reply ends at 15.
      const auto size = number(std::string_view{buffer}.substr(at, *lineEnd - at), 16);
      if (!size) return std::nullopt;
      at = *lineEnd + 2;
      if (*size == 0) break;
      if (!have(at + *size + 2)) return std::nullopt;
      reply->body.append(buffer, at, *size);
      at += *size + 2;
    }
    // Trailer fields, up to the empty line.
    for (;;) {
      const auto lineEnd = find("\r\n", at);
      if (!lineEnd) return std::nullopt;
      const bool last = *lineEnd == at;
      at = *lineEnd + 2;
      if (last) break;
    }
  } else if (const auto it = reply->headers.find("content-length"); it != reply->headers.end()) {
    const auto length = number(it->second, 10);
    if (!length || !have(at + *length)) return std::nullopt;
    reply->body = buffer.substr(at, *length);
    at += *length;
  } else {
    while (more()) {
    }
    // Without a length only the peer's close proves the body complete; a deadline that passed
    // gives nullopt.
    if (!ended()) return std::nullopt;
    reply->body = buffer.substr(at);
    at = buffer.size();
  }
  // Bytes leave the buffer only here or in the bodiless case above. A reply cut short by the
  // deadline therefore stays whole in the buffer, and a later call parses it again from its start.
  buffer.erase(0, at);
  return reply;
}

}  // namespace

Connection::Connection(unsigned short port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // TCP agrees on window scaling during the handshake, so the size has to be set before `connect`.
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Sends small writes at once instead of holding them back to be merged, so a request sent in
  // pieces leaves in pieces.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() { close(); }

// May be called repeatedly, and the destructor relies on that. `buffer_` is kept, so bytes already
// received can still be read afterwards.
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes the close drop unsent data and send a reset in place of the
  // normal end of stream.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

bool Connection::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a broken connection into an error where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what arrives before `deadline`; false when nothing did (the
// deadline passed, or the peer closed: then eof_ is set).
bool Connection::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Less than a millisecond left rounds down to 0 and counts as passed. With a limit of 0 the
  // socket is not read, and only buffered bytes are used.
  if (left.count() <= 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
  // True without new bytes: the looping callers check their condition and come back with the same
  // deadline.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<Reply> Connection::receive(std::chrono::milliseconds limit, bool headOnly) {
  const auto deadline = Clock::now() + limit;
  return takeReply(
      buffer_, headOnly, [&] { return fill(deadline); }, [&] { return eof_; });
}

// Returns the first reply in the buffer, which belongs to an earlier request if that one's reply
// was not yet taken.
std::optional<Reply> Connection::exchange(std::string_view request,
                                          std::chrono::milliseconds limit) {
  if (!send(request)) return std::nullopt;
  return receive(limit);
}

std::string Connection::receiveBytes(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The size is tested first, so enough buffered bytes are returned without waiting: with 10
  // buffered and a count of 4, four go out and six stay.
  while (buffer_.size() < count && fill(deadline)) {
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, out.size());
  return out;
}

std::string Connection::receiveSome(std::chrono::milliseconds limit) {
  if (buffer_.empty()) fill(Clock::now() + limit);
  return std::exchange(buffer_, {});
}

std::string Connection::receiveAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

bool Connection::closedWithin(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fill(deadline)) {
  }
  return eof_;
}

std::string requestText(unsigned short port, std::string_view method, std::string_view target,
                        std::string_view body, std::string_view fields) {
  std::string text{method};
  text += ' ';
  text += target;
  text += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  text += fields;
  // An empty PUT or POST still states "Content-Length: 0", so the server need not guess whether a
  // body follows.
  if (!body.empty() || method == "PUT" || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

Reply request(unsigned short port, std::string_view method, std::string_view target,
              std::string_view body, std::string_view fields) {
  Connection connection{port};
  const std::string closing = "Connection: close\r\n" + std::string{fields};
  if (!connection.send(requestText(port, method, target, body, closing))) return {};
  return connection.receive(kReplyPatience, method == "HEAD").value_or(Reply{});
}

std::string rawExchange(unsigned short port, std::string_view bytes,
                        std::chrono::milliseconds limit) {
  Connection connection{port};
  if (!connection.connected()) return {};
  // The result is not looked at: a server may answer and close before it has taken all the bytes,
  // and that answer is still wanted.
  connection.send(bytes);
  return connection.receiveAll(limit);
}

Reply parseReply(std::string_view raw) {
  std::string buffer{raw};
  // Nothing more can come, and the end of `raw` counts as the peer's close, so a body without a
  // length runs to the end of the text.
  return takeReply(
             buffer, false, [] { return false; }, [] { return true; })
      .value_or(Reply{});
}

}  // namespace ovela::test
