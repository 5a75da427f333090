/*
 * Reads environment variables through a replaceable lookup; processEnv tells unset from empty,
 * envValue treats both as empty.
 */
#include "platform/config_dir.h"

#include <cstdlib>

namespace ovela {

std::optional<std::string> processEnv(const char* name) {
  if (const char* value = std::getenv(name)) return std::string{value};
  return std::nullopt;
}

std::string envValue(const EnvLookup& env, const char* name) {
  auto value = env(name);
  return value ? *value : std::string{};
}

}  // namespace ovela
