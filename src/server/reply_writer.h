// Writing one whole reply to a connection: at once where the socket takes
// it, in one system call for head and body where it can, and a body that has
// a sealed file (the page) from that file without copying it. The writer
// never waits: where the socket is full it says so, and its owner waits for
// the socket and writes again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"
#include "server/server_socket.h"

namespace ovela::server {

enum class WriteResult {
  allSent,     // the whole reply is out
  socketFull,  // the rest waits until the socket is writable again
  failed,      // the connection is broken; nothing more goes out on it
};

class ReplyWriter {
 public:
  // Takes `reply` as the answer to a request of HTTP `version`; its head
  // says whether the connection stays open (`keepAlive`), and `headOnly`
  // (a HEAD request) leaves the body out.
  void start(Reply reply, unsigned version, bool keepAlive, bool headOnly);
  // Writes what is left of the reply, as much as the socket takes now.
  WriteResult write(Socket& socket);
  // Once all is sent: lets the reply go and hands back the work it asks for
  // after it has been written.
  std::optional<DelayedCall> finish();

 private:
  // What is in memory (the head, and the body when it has no file), then
  // what is sent from the body's file.
  struct Outgoing {
    std::string_view head;
    std::string_view body;
    int file = -1;
    std::size_t fileOffset = 0;
    std::size_t fileLength = 0;
    std::size_t sent = 0;

    std::size_t total() const { return head.size() + (file >= 0 ? fileLength : body.size()); }
    bool done() const { return sent == total(); }
  };

  std::size_t writeSome(Socket& socket, error_code& ec);

  Reply reply_;
  // The head of the reply being written; its capacity stays for the next.
  std::string head_;
  Outgoing out_;
};

// sendfile has no MSG_NOSIGNAL: a browser that resets its connection while
// the page is sent would end the process with SIGPIPE. This installs a
// handler that does nothing, which leaves the call its EPIPE error; unlike
// SIG_IGN it does not pass to the programs the host starts, as exec resets
// caught signals. A handler the process already has stays.
void keepBrokenPipesFromEndingTheProcess();

}  // namespace ovela::server
