// A page's event stream, GET "/api/events", read as a browser's
// EventSource reads it: the head, then each event as it arrives through the
// chunked framing, with the wall time it came.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http_client.h"

namespace ovela::test {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

struct Event {
  std::string name, data;
  WallClock::time_point arrived;
};

// A page's GET "/api/events" on a connection of its own, read through the
// chunked framing as the bytes come.
class EventStream {
 public:
  explicit EventStream(unsigned short port, const std::string& fields = "") : connection_(port) {
    connection_.send(
        requestText(port, "GET", "/api/events", {}, "Accept: text/event-stream\r\n" + fields));
    const auto deadline = SteadyClock::now() + std::chrono::seconds{10};
    while (raw_.find("\r\n\r\n") == std::string::npos && fill(deadline)) {
    }
    const auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head = raw_.substr(0, end + 4);
    raw_.erase(0, end + 4);
    arrived_ = WallClock::now();
    if (isStream()) unchunk();
  }

  bool isStream() const { return head.starts_with("HTTP/1.1 200 "); }

  // The next event, or nullopt when the body ends or time runs out.
  std::optional<Event> next(std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      if (auto end = body_.find("\n\n"); end != std::string::npos) {
        const std::string block = body_.substr(0, end);
        body_.erase(0, end + 2);
        Event event{field(block, "event: "), field(block, "data: "), arrived_};
        return event;
      }
      if (ended_ || !fill(deadline)) return std::nullopt;
    }
  }

  // The next event for which `wanted(event)` holds, passing over the others,
  // or nullopt when the body ends or time runs out.
  template <class Wanted>
  std::optional<Event> nextWhere(Wanted wanted, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next(left);
      if (!event || wanted(*event)) return event;
    }
  }

  // Whether the host ends the body with its last chunk within `limit`.
  bool endsWithin(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (!ended_ && fill(deadline)) {
    }
    return ended_;
  }

  // The body of a whole reply (one that is no stream).
  std::string wholeBody() {
    const auto deadline = SteadyClock::now() + std::chrono::seconds{10};
    while (parseReply(head + raw_).status == 0 && fill(deadline)) {
    }
    return parseReply(head + raw_).body;
  }

  // Sends `bytes` on the stream's connection, as a client may (a pipelined
  // request, a stray line end).
  bool say(std::string_view bytes) { return connection_.send(bytes); }

  // Leaves at once, as a closed tab does.
  void leave() { connection_.close(); }

  std::string head;  // status line and fields, or empty

 private:
  static std::string field(const std::string& block, const std::string& name) {
    const auto at = block.find(name);
    if (at == std::string::npos) return {};
    const auto end = block.find('\n', at);
    return block.substr(at + name.size(), end == std::string::npos ? end : end - at - name.size());
  }

  // Reads what comes before `deadline`; false when nothing more will.
  bool fill(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    const std::string bytes = connection_.receiveSome(left);
    if (bytes.empty()) return false;
    arrived_ = WallClock::now();
    raw_ += bytes;
    if (isStream()) unchunk();
    return true;
  }

  void unchunk() {
    for (;;) {
      const auto line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
      if (size == 0) ended_ = true;
    }
  }

  Connection connection_;
  std::string raw_;
  std::string body_;
  bool ended_ = false;
  WallClock::time_point arrived_;
};

}  // namespace ovela::test
