// The canonical form of a request path: one leading slash, runs of slashes
// made one, "." and ".." segments resolved (never above the root), and a
// trailing slash kept. A request whose path differs from its canonical form
// is redirected to it.
#pragma once

#include <string>
#include <string_view>

namespace ovela {

std::string canonicalPath(std::string_view path);

}  // namespace ovela
