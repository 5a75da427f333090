// The fuzz targets' check: a broken property ends the run with the line it
// was stated on, which libFuzzer reports with the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace ovela::test {

inline void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property broken at %s:%u\n", where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace ovela::test
