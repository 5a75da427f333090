/*
 * Splits the path into a stack of segments that point into the argument, then joins them:
 * "/a//b/../c/" becomes "/a/c/".
 */
#include "server/canonical_path.h"

#include <vector>

namespace ovela {

std::string canonicalPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  // Testing out first keeps back() from being called on an empty path, which would be undefined.
  if (out.empty() || path.back() == '/') out += '/';
  return out;
}

}  // namespace ovela
