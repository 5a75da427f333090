/*
 * Sends one reply over as many calls as the socket needs. start lays the reply out as views and a
 * file range, write repeats writeSome until everything is sent, the socket is full or an error
 * comes, and finish releases it all. A single counter, out_.sent, runs across head and body, so a
 * later write resumes at the exact byte. The views point into head_ and reply_, which must
 * therefore stay unchanged until finish.
 */
#include "server/reply_writer.h"

#include <array>

#if defined(__linux__)
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#endif

namespace ovela::server {

namespace {

#if defined(__linux__)
constexpr int kMoreToCome = MSG_MORE;
#else
constexpr int kMoreToCome = 0;
#endif

}  // namespace

void ReplyWriter::start(Reply reply, unsigned version, bool keepAlive, bool headOnly) {
  reply_ = std::move(reply);
  // Taken only after the move, so that the view refers to the reply kept here.
  const std::string_view body = reply_.bodyView();
  // The head gets the full body size even when headOnly leaves the body out.
  formatHead(head_, version, reply_, body.size(), keepAlive);
  out_ = Outgoing{};
  const auto* fixed = std::get_if<StaticBody>(&reply_.body);
  if (fixed && fixed->file >= 0 && !headOnly) {
    out_.file = fixed->file;
    if (head_ == fixed->fileHead) {
      // The usual head is in the file too: head and body in one call.
      out_.fileLength = head_.size() + body.size();
    } else {
      out_.head = head_;
      // The file begins with its own head, which is skipped: with a fileHead of 200 bytes and a
      // body of 5000, sending starts at offset 200 and covers 5000 bytes.
      out_.fileOffset = fixed->fileHead.size();
      out_.fileLength = body.size();
    }
  } else {
    out_.head = head_;
    if (!headOnly) out_.body = body;
  }
}

WriteResult ReplyWriter::write(Socket& socket) {
  error_code ec;
  while (!out_.done()) {
    const std::size_t n = writeSome(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      return WriteResult::socketFull;
    }
    if (ec) return WriteResult::failed;
    out_.sent += n;
  }
  return WriteResult::allSent;
}

std::optional<DelayedCall> ReplyWriter::finish() {
  out_ = Outgoing{};
  // Moved out before reply_ is replaced, which would otherwise destroy the call.
  auto afterSent = std::move(reply_.afterSent);
  reply_ = Reply{};
  return afterSent;
}

// One system call's worth of the reply: head and body gathered when both
// are in memory; the head marked as more to come before the file's part.
std::size_t ReplyWriter::writeSome(Socket& socket, error_code& ec) {
  if (out_.sent < out_.head.size()) {
    const auto head = asio::buffer(out_.head.substr(out_.sent));
    if (out_.file >= 0) return socket.send(head, kMoreToCome, ec);
    // A write may end inside either buffer; once sent passes the head, later calls take the path
    // below.
    const std::array<asio::const_buffer, 2> both{head, asio::buffer(out_.body)};
    return socket.write_some(both, ec);
  }
  const std::size_t bodySent = out_.sent - out_.head.size();
#if defined(__linux__)
  if (out_.file >= 0) {
    for (;;) {
      // sendfile advances only this local copy; the offset is worked out from out_.sent on each
      // try.
      auto offset = static_cast<off_t>(out_.fileOffset + bodySent);
      const ssize_t n =
          ::sendfile(socket.native_handle(), out_.file, &offset, out_.fileLength - bodySent);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // In the system category, EAGAIN compares equal to the codes that write reports as
      // socketFull.
      ec = error_code{errno, boost::system::system_category()};
      return 0;
    }
  }
#endif
  return socket.write_some(asio::buffer(out_.body.substr(bodySent)), ec);
}

void keepBrokenPipesFromEndingTheProcess() {
#if defined(__linux__)
  struct sigaction current {};
  // A SIGPIPE that is already ignored is left alone too.
  if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
#endif
}

}  // namespace ovela::server
