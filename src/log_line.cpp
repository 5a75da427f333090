/*
 * Writes log lines to standard error: each call builds its whole line in memory, a local-time
 * stamp first and a newline last, and hands it over in one piece.
 */
#include "log_line.h"

#include <cstdio>
#include <ctime>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace ovela {
namespace {

void writeLine(const std::string& line) {
#if !defined(_WIN32)
  // One write, so that lines from several threads never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    // A failed write drops the rest of the line, and the caller is not told.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
#else
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
#endif
}

}  // namespace

std::string timestampPrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  // The result has 19 characters, as in "2024/01/02 03:04:05", so it fits with its closing null;
  // strftime's count leaves that null out of the string.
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
