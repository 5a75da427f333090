/*
 * Checks how the configuration folder is chosen from a made-up environment: an absolute
 * XDG_CONFIG_HOME wins, an empty or relative one is passed over for .config under HOME, and with
 * neither usable the call fails.
 */
#include "platform/config_dir.h"

#include <gtest/gtest.h>

#include <map>

namespace ovela {
namespace {

TEST(ConfigDir, LinuxConvention) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // empty: the error below
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/home/u"}}, "/x/config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"XDG_CONFIG_HOME", "relative"}}, ""},
      {{{"HOME", ""}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    // A missing variable gives nullopt and an empty one an empty string, so the table can test
    // both.
    auto result = userConfigDir([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (c.want.empty()) {
      // The streamed *result is evaluated only when the expectation fails, that is, when a value
      // exists.
      EXPECT_FALSE(result.has_value()) << *result;
      if (!result) {
        EXPECT_EQ(result.error().message, "neither $XDG_CONFIG_HOME nor $HOME are defined");
      }
    } else if (!result) {
      ADD_FAILURE() << result.error().message;
    } else {
      EXPECT_EQ(*result, c.want);
    }
  }
}

}  // namespace
}  // namespace ovela
