// The host's wall-clock times: whole milliseconds since the Unix epoch, as
// the page's Date.now() counts them, on the system clock.
#pragma once

#include <chrono>

namespace ovela {

using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

inline WallTime wallNow() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace ovela
