/*
 * Gives log lines their local time through localtime_s and writes them to stderr, flushing each.
 */
#include <cstdio>
#include <ctime>

#include "base/log_line_platform.h"

namespace ovela {

std::tm localTime(std::time_t now) {
  std::tm local{};
  localtime_s(&local, &now);
  return local;
}

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ovela
