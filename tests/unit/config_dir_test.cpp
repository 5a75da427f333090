#include "config_dir.h"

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
    auto result = userConfigDir([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (c.want.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, "neither $XDG_CONFIG_HOME nor $HOME are defined");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, c.want);
    }
  }
}

}  // namespace
}  // namespace ovela
