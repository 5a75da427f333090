// The per-user configuration directory on macOS.
#include "platform/config_dir.h"

namespace ovela {

Result<std::string> userConfigDir(const EnvLookup& env) {
  auto home = envValue(env, "HOME");
  if (home.empty()) return std::unexpected(Error{"$HOME is not defined", nullptr});
  return home + "/Library/Application Support";
}

}  // namespace ovela
