/*
 * Assembles each log line whole, from time prefix to line feed, and hands it to the platform's
 * writeLine in one call, so that the line is not written in pieces.
 */
#include "base/log_line.h"

#include <ctime>

#include "base/log_line_platform.h"

namespace ovela {

std::string timestampPrefix() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = localTime(now);
  char text[32];
  // The format gives 19 characters for a four-digit year, well within the buffer.
  const std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string{text, length};
}

void logInfo(std::string_view message,
             const std::vector<std::pair<std::string_view, std::string_view>>& attributes) {
  std::string line = timestampPrefix();
  line += " INFO ";
  line += message;
  for (const auto& [name, value] : attributes) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  line += '\n';
  writeLine(line);
}

void logDiagnostic(std::string_view text) {
  std::string line = timestampPrefix();
  line += ' ';
  line += text;
  line += '\n';
  writeLine(line);
}

}  // namespace ovela
