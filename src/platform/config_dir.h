// The per-user configuration directory, by the platform's convention:
// Linux and other Unix: $XDG_CONFIG_HOME when it is set, non-empty and
// absolute, else $HOME/.config; macOS: $HOME/Library/Application Support;
// Windows: %AppData%.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace ovela {

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> processEnv(const char* name);

// The value of `name` in `env`, empty when it is unset.
std::string envValue(const EnvLookup& env, const char* name);

// Each platform's own, in config_dir_windows.cpp, config_dir_macos.cpp or
// config_dir_xdg.cpp.
Result<std::string> userConfigDir(const EnvLookup& env = processEnv);

}  // namespace ovela
