// What the host's log lines need of the platform, in log_line_posix.cpp or
// log_line_windows.cpp (chosen in CMakeLists.txt).
#pragma once

#include <ctime>
#include <string>

namespace ovela {

// `now` as the local date and time; safe from any thread.
std::tm localTime(std::time_t now);

// Writes `line` to standard error in one call, so that lines from several
// threads never interleave. A failure has nowhere to be told and is dropped.
void writeLine(const std::string& line);

}  // namespace ovela
