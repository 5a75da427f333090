/*
 * Reads figures about a process from its /proc entries, and raises limits and parses settings for
 * the calling process, each function standing alone and keeping no state.
 */
#include "process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace ovela::test {

int openDescriptors(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The store keeps the state file it last read open while it is current.
    char target[4096];
    // readlink adds no terminating NUL, so its result bounds the name; a link that cannot be read
    // gives an empty name and is still counted.
    const ssize_t length =
        ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    const std::string_view name{target, length > 0 ? static_cast<std::size_t>(length) : 0};
    if (name.ends_with("/state.json") || name.ends_with("/state.json (deleted)")) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

long residentKib(pid_t pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmRSS:"; atol passes over the padding and stops before the
    // unit.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long raiseDescriptorLimit(long wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // Read back after the change, so a refused raise reports the limit still in force.
  return static_cast<long>(limit.rlim_cur);
}

long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be a number: "200" gives 200, "200x" gives the fallback.
  return *end == '\0' ? value : fallback;
}

}  // namespace ovela::test
