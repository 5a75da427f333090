/*
 * Checks that path cleaning adds a leading slash, merges repeated ones, resolves "." and ".."
 * without climbing above the root, and keeps a trailing slash. Three dots are an ordinary name,
 * not a parent step.
 */
#include "server/canonical_path.h"

#include <gtest/gtest.h>

namespace ovela {
namespace {

TEST(CanonicalPath, Table) {
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/api/info", "/api/info"},
      {"/api/info/", "/api/info/"},
      {"//api//info", "/api/info"},
      {"/./api/./info", "/api/info"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/a/./", "/a/"},
      {"api", "/api"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace ovela
