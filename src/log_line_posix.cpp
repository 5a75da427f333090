/*
 * Supplies local time through localtime_r, which fills the caller's own tm, and writes lines to
 * descriptor 2.
 */
#include <ctime>

#include "log_line_platform.h"
#include "write_all.h"

namespace ovela {

std::tm localTime(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void writeLine(const std::string& line) { static_cast<void>(writeAll(2, line, "standard error")); }

}  // namespace ovela
