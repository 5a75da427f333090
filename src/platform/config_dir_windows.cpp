// The per-user configuration directory on Windows.
#include "platform/config_dir.h"

namespace ovela {

Result<std::string> userConfigDir(const EnvLookup& env) {
  auto appData = envValue(env, "AppData");
  if (appData.empty()) return std::unexpected(Error{"%AppData% is not defined", nullptr});
  return appData;
}

}  // namespace ovela
