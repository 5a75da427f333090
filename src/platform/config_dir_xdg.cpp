// The per-user configuration directory by the XDG base directory convention.
#include "platform/config_dir.h"

namespace ovela {

Result<std::string> userConfigDir(const EnvLookup& env) {
  auto xdg = envValue(env, "XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  auto home = envValue(env, "HOME");
  if (home.empty()) {
    return std::unexpected(Error{"neither $XDG_CONFIG_HOME nor $HOME are defined", nullptr});
  }
  return home + "/.config";
}

}  // namespace ovela
