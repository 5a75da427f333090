#include "base/json_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace ovela {
namespace {

TEST(JsonSyntax, AcceptsOneValueWithSurroundingWhiteSpace) {
  const char* cases[] = {
      "{}",
      "[]",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "42",
      "-1.5e+10",
      "1E-2",
      "0.25",
      "\"\"",
      "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\"",
      "\"\\ud800\"",  // lone surrogate escape
      " \t\r\n{\"a\": [1, 2, {\"b\": null}], \"c\": \"d\"}\n",
      "1e999999999",               // any exponent
      "\"\xff\xfe caf\xc3\xa9\"",  // bytes above 0x7f inside strings, UTF-8 or not
      "[[[[[]]]]]",
      "{\"\":{}}",
      "[\"a\",{}]",
  };
  for (const char* text : cases) EXPECT_TRUE(isValidJson(text)) << text;
}

TEST(JsonSyntax, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      " ",
      "{}{}",
      "{} {}",
      "[1,]",
      "{\"a\":1,}",
      "{,}",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{1:2}",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "0x1",
      "NaN",
      "Infinity",
      "tru",
      "nulll",
      "\"abc",
      "\"\\x\"",
      "\"\\u12G4\"",
      "\"\\u12\"",
      "\"a\tb\"",
      std::string{"\"\0\"", 3},
      "\xef\xbb\xbf{}",  // a byte-order mark
      "{}\xc3\xa9",      // a byte above 0x7f outside a string
      "[1 2]",
      "{\"a\" 1}",
      "[\"a\":1]",
      "{]",
      "[}",
      "\x0c{}",  // form feed is no white space
      "'a'",
      "[1]]",
  };
  for (const auto& text : cases) EXPECT_FALSE(isValidJson(text)) << testing::PrintToString(text);
}

TEST(JsonSyntax, NestingLimitIsTenThousand) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(isValidJson(nested(kMaxJsonDepth, '[', ']')));
  EXPECT_FALSE(isValidJson(nested(kMaxJsonDepth + 1, '[', ']')));
  std::string objects;
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(isValidJson(objects));
  // Far past the limit, an unclosed prefix is refused without recursion.
  EXPECT_FALSE(isValidJson(std::string(5'000'000, '[')));
}

}  // namespace
}  // namespace ovela
