/*
 * Checks the parser of the program's flags and the quoting used in its error texts. Each table row
 * goes through parse, which puts the program name in front, and ends either in options or in an
 * exit status with a text. Refusals are compared as whole texts, so a change to the usage text has
 * to be made here too.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovela {
namespace {

// The name in the first line is the one parse passes as the first argument, so the two must stay
// the same.
const std::string kUsage =
    "Usage of ./ovela-desktop:\n"
    "  -listen string\n"
    "    \tlocal HTTP address (default picks a free port) (default \"127.0.0.1:0\")\n"
    "  -no-open\n"
    "    \tdo not automatically open the browser window\n";

std::expected<Options, CommandLineExit> parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "./ovela-desktop");
  return parseCommandLine(args);
}

TEST(CommandLine, AcceptedArgumentVectors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string listen;
    bool noOpen;
  };
  // Where a flag is repeated the last value counts: T, 0, True ends as true. A bare -no-open takes
  // no separate value, which is why the word "serve" after it ends the parsing.
  const Case cases[] = {
      {{}, "127.0.0.1:0", false},
      {{"-listen", "127.0.0.1:8080"}, "127.0.0.1:8080", false},
      {{"--listen=127.0.0.1:8080"}, "127.0.0.1:8080", false},
      {{"-listen=[::1]:0", "--listen", "127.0.0.1:9"}, "127.0.0.1:9", false},  // later wins
      {{"-listen", "-no-open"}, "-no-open", false},  // a separate value may begin with a dash
      {{"-no-open"}, "127.0.0.1:0", true},
      {{"--no-open=false"}, "127.0.0.1:0", false},
      {{"-no-open=T", "-no-open=0", "-no-open=True"}, "127.0.0.1:0", true},
      {{"-no-open", "serve", "-bogus"}, "127.0.0.1:0", true},  // parsing stops at a word
      {{"--", "-bogus"}, "127.0.0.1:0", false},                // and after "--"
      {{"-", "-bogus"}, "127.0.0.1:0", false},                 // and at a lone dash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = parse(c.args);
    if (!result) {
      ADD_FAILURE() << result.error().text;
      // Going on to the next row, where an ASSERT would leave the test, lets one run report every
      // failing row.
      continue;
    }
    EXPECT_EQ(result->listen, c.listen);
    EXPECT_EQ(result->noOpen, c.noOpen);
  }
}

TEST(CommandLine, RefusedArgumentVectorsWithTheirTextAndStatus) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string firstLine;  // empty: the usage text alone
  };
  // Asking for help exits with 0, a mistake with 2. An unknown flag is reported with one dash
  // however it was typed, so --verbose=1 gives -verbose, while a syntax error repeats the argument
  // unchanged.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=yes"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--no-open", "--verbose=1"}, 2, "flag provided but not defined: -verbose"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
      {{"-no-open=yes"}, 2, "invalid boolean value \"yes\" for -no-open: parse error"},
      {{"-no-open="}, 2, "invalid boolean value \"\" for -no-open: parse error"},
      {{"-no-open=a\"b\n"}, 2, "invalid boolean value \"a\\\"b\\n\" for -no-open: parse error"},
      {{"---listen"}, 2, "bad flag syntax: ---listen"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = parse(c.args);
    if (result) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(result.error().status, c.status);
    const std::string want = c.firstLine.empty() ? kUsage : c.firstLine + "\n" + kUsage;
    EXPECT_EQ(result.error().text, want);
  }
}

TEST(CommandLine, QuotesValuesTheWayGoDoes) {
  struct Case {
    std::string_view value, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"\xff", "\"\\xff\""},               // a byte that is no UTF-8
      {"\xc2\x85", "\"\\u0085\""},         // a C1 control character
      {"a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},                        // a space other than U+0020
      {"\xe2\x80\xa8", "\"\\u2028\""},          // the line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},          // a format character
      {"\xef\xbf\xbf", "\"\\uffff\""},          // a noncharacter
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // beyond the first plane
      {"\xe2\x82\xac\xf0\x9f\x91\x81", "\"\xe2\x82\xac\xf0\x9f\x91\x81\""},  // € and 👁 stay
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGo(c.value), c.want);
}

}  // namespace
}  // namespace ovela
