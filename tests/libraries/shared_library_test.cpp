// The loader of the libraries the host takes at first use
// (libraries/shared_library.h), against a probe library of this folder.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libraries/nowhere.h"
#include "libraries/probe.h"
#include "libraries/probe_incomplete.h"

extern "C" {
struct ProbeTriple {
  long a, b, c;
};
double probe_mix(int a, double b, int c, double d, int e, double f, int g, double h, int i,
                 double j, int k, double l, int m, double n, int o, double p, long q, double r);
double probe_sum(int count, ...);
ProbeTriple probe_triple(long x);
void nowhere_function();
}

namespace ovela {
namespace {

double expectedMix() {
  double sum = 0;
  for (int n = 1; n <= 18; ++n) sum += n * n;
  return sum;
}

// Before any load: the first call binds the library itself, the calls of
// several threads at once each get the function, and every kind of
// argument and result arrives as sent.
TEST(SharedLibrary, FirstCallsBindTheLibraryFromAnyThread) {
  std::vector<double> mixes(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mixes.size(); ++t) {
    threads.emplace_back([&mixes, t] {
      mixes[t] = probe_mix(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18);
    });
  }
  for (auto& thread : threads) thread.join();
  for (double mix : mixes) EXPECT_EQ(mix, expectedMix());
  EXPECT_TRUE(loadLibrary(probe));

  // Eight doubles in vector registers and two on the stack, and none.
  EXPECT_EQ(probe_sum(10, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0), 55.0);
  EXPECT_EQ(probe_sum(0), 0.0);
  const ProbeTriple triple = probe_triple(7);
  EXPECT_EQ(triple.a, 7);
  EXPECT_EQ(triple.b, 14);
  EXPECT_EQ(triple.c, 21);
}

TEST(SharedLibrary, LoadingSaysWhatIsMissing) {
  struct Case {
    const char* name;
    SharedLibrary* library;
    std::string want;
  };
  const Case cases[] = {
      {"no such library", &nowhere, "loading libovela-no-such-library.so.0: "},
      {"a listed function missing", &probe_incomplete, "it has no probe_absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = loadLibrary(*c.library);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find(c.want), std::string::npos) << loaded.error().message;
    // Asked again, it says the same without trying again.
    auto again = loadLibrary(*c.library);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, loaded.error().message);
  }
}

// A part that calls without loading first, where the library is missing,
// ends the process with a line that names the library, not at random.
TEST(SharedLibraryDeathTest, CallingAMissingLibraryEndsWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(nowhere_function(), "ovela-desktop: loading libovela-no-such-library.so.0: ");
}

}  // namespace
}  // namespace ovela
