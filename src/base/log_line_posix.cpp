/*
 * Gives log lines their local time through localtime_r and writes them unbuffered to descriptor 2.
 */
#include <ctime>

#include "base/log_line_platform.h"
#include "base/write_all.h"

namespace ovela {

std::tm localTime(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void writeLine(const std::string& line) { static_cast<void>(writeAll(2, line, "standard error")); }

}  // namespace ovela
