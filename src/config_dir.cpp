/*
 * Derives the user's configuration directory from environment variables, read through the caller's
 * lookup, by the compiled platform's rule; the directory is neither checked nor created.
 */
#include "config_dir.h"

#include <cstdlib>

namespace ovela {
namespace {

// An unset variable and an empty one both come back as "", so callers test only empty().
std::string nonEmpty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  return value ? *value : std::string{};
}

}  // namespace

std::optional<std::string> processEnv(const char* name) {
  if (const char* value = std::getenv(name)) return std::string{value};
  return std::nullopt;
}

Result<std::string> userConfigDir(const EnvLookup& env) {
#if defined(_WIN32)
  auto appData = nonEmpty(env, "AppData");
  if (appData.empty()) return std::unexpected(Error{"%AppData% is not defined", nullptr});
  return appData;
#elif defined(__APPLE__)
  auto home = nonEmpty(env, "HOME");
  if (home.empty()) return std::unexpected(Error{"$HOME is not defined", nullptr});
  return home + "/Library/Application Support";
#else
  auto xdg = nonEmpty(env, "XDG_CONFIG_HOME");
  // A relative value such as "conf" is passed over, and $HOME decides: /home/u gives
  // /home/u/.config.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  auto home = nonEmpty(env, "HOME");
  if (home.empty()) {
    return std::unexpected(Error{"neither $XDG_CONFIG_HOME nor $HOME are defined", nullptr});
  }
  return home + "/.config";
#endif
}

}  // namespace ovela
