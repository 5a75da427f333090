// What the quiet tests that go through the real host send it, and the
// events they wait for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "event_stream.h"

namespace ovela::test {

// The wall clock, in milliseconds since the epoch.
inline std::int64_t wallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A reminders document: an eye break at `at` and a nap's end just after it.
inline std::string eyeAndNap(std::int64_t at) {
  return R"({"moments":[{"kind":"eye","at":)" + std::to_string(at) +
         R"x(,"title":"Eye break","body":"Look 6 m away for 20 seconds.","period":1200000,)x"
         R"x("postpone":300000,"actions":{"done":"Done","later":"Not now (5 min)"}},)x"
         R"({"kind":"nap","at":)" +
         std::to_string(at + 1) + R"(,"title":"Nap over","body":"Time to wake up."}]})";
}

// The next `dnd` event with `data` on `page`, passing over the others.
inline std::optional<Event> nextDnd(EventStream& page, const std::string& data) {
  return page.nextWhere(
      [&](const Event& event) { return event.name == "dnd" && event.data == data; },
      std::chrono::seconds{10});
}

// The moments' next event on `page`: `due` or `dnd`.
inline std::optional<Event> nextDueOrDnd(EventStream& page) {
  return page.nextWhere(
      [](const Event& event) { return event.name == "due" || event.name == "dnd"; },
      std::chrono::seconds{10});
}

}  // namespace ovela::test
