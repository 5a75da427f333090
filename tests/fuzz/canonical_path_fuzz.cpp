// Path canonicalisation: the result is canonical (one leading slash, no
// doubled slash, no "." or ".." segment), canonicalising it again changes
// nothing, and a trailing slash is kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "require.h"
#include "server/canonical_path.h"

namespace {

using ovela::test::require;

bool hasDotSegment(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(pos, end - pos);
    if (segment == "." || segment == "..") return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path{reinterpret_cast<const char*>(data), size};
  const std::string canonical = ovela::canonicalPath(path);

  require(canonical.starts_with('/'));
  require(canonical.find("//") == std::string::npos);
  require(!hasDotSegment(canonical));
  require(ovela::canonicalPath(canonical) == canonical);
  require(canonical.size() <= path.size() + 1);
  if (!path.empty() && path.back() == '/') require(canonical.ends_with('/'));
  // A path already canonical is left as it is.
  if (path.starts_with('/') && path.find("//") == std::string_view::npos && !hasDotSegment(path)) {
    require(canonical == path);
  }
  return 0;
}
