// What the quiet tests that go through the real host send it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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

}  // namespace ovela::test
