/*
 * Received bytes gather in one buffer per Connection, and receive() cuts one whole reply at a time
 * off its front, so whatever follows stays for the next call. Reading the socket happens in
 * fill(), which receive() and closedWithin() call in a loop with a deadline fixed at their start,
 * so slow trickles of data do not extend the wait. The free functions stand apart from this: they
 * build request text, read process figures from /proc and handle the descriptor limit and numeric
 * settings.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace ovela::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
  std::string out{text};
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of field `name` (lower case) in a head, or nullopt.
std::optional<std::string> field(std::string_view head, std::string_view name) {
  const std::string lowered = lower(head);
  // The leading CRLF ties the match to the start of a line, so "length" cannot match inside
  // "content-length". With duplicate fields the first one wins.
  const std::string key = "\r\n" + std::string{name} + ":";
  const auto at = lowered.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  // Lowering keeps every byte's position, so an offset found in `lowered` also holds in `head`,
  // whose original case the value keeps.
  const auto end = head.find("\r\n", start);
  std::string value{head.substr(start, end - start)};
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return value;
}

}  // namespace

Connection::Connection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Small requests leave at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the test process. The call may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True means "check the buffer again", not that bytes arrived: an interrupted call also returns
// true. After false, eof_ tells an ended stream from a passed deadline.
bool Connection::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The cast drops fractions, so 0.9 ms left counts as passed. A negative timeout must not reach
  // poll(), which would wait forever.
  if (left.count() <= 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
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
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  Reply reply;
  // Keeps the CRLF after the last field, which field() needs to find where that value ends.
  reply.head = buffer_.substr(0, headEnd + 2);
  // "HTTP/1.1 200" is 12 characters, with the status starting at offset 9.
  if (reply.head.size() < 12 || !reply.head.starts_with("HTTP/1.")) return std::nullopt;
  reply.status = std::atoi(reply.head.c_str() + 9);
  const auto connection = lower(field(reply.head, "connection").value_or(""));
  reply.closes =
      connection == "close" || (reply.head.starts_with("HTTP/1.0") && connection != "keep-alive");
  std::size_t length = 0;
  if (auto text = field(reply.head, "content-length")) length = std::stoul(*text);
  const bool interim = reply.status >= 100 && reply.status < 200;
  if (interim || headOnly) length = 0;
  // For "HTTP/1.1 200 OK" with only "Content-Length: 2", headEnd is 34 and total is 34 + 4 + 2 =
  // 40.
  const std::size_t total = headEnd + 4 + length;
  while (buffer_.size() < total) {
    // Nothing has been erased yet, so a later call can still complete this reply.
    if (!fill(deadline)) return std::nullopt;
  }
  reply.body = buffer_.substr(headEnd + 4, length);
  buffer_.erase(0, total);
  return reply;
}

std::optional<Reply> Connection::exchange(std::string_view request,
                                          std::chrono::milliseconds limit) {
  if (!send(request)) return std::nullopt;
  return receive(limit);
}

bool Connection::closedWithin(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fill(deadline)) {
  }
  // The loop also ends on timeout, so only eof_ answers the question.
  return eof_;
}

std::string requestText(unsigned short port, std::string_view method, std::string_view target,
                        std::string_view body, std::string_view extraHeaders) {
  std::string text{method};
  text += ' ';
  text += target;
  text += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Each extra line must bring its own CRLF.
  text += extraHeaders;
  if (!body.empty() || method == "PUT" || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

int openDescriptors(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The store keeps the state file it last read open while it is current.
    char target[4096];
    const ssize_t length =
        ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    const std::string_view name{target, length > 0 ? static_cast<std::size_t>(length) : 0};
    // The kernel adds " (deleted)" to the link once the open file has been unlinked or replaced.
    if (name.ends_with("/state.json") || name.ends_with("/state.json (deleted)")) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

long residentKib(pid_t pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long raiseDescriptorLimit(long wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
    // Goes to the hard limit even if `wanted` is lower; the second getrlimit() picks up what was
    // actually granted.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must parse: "200" is accepted, "200s" gives the fallback.
  return *end == '\0' ? value : fallback;
}

}  // namespace ovela::testing
