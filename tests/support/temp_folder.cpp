/*
 * Creates a uniquely named folder that lives as long as its object, and an environment lookup that
 * answers for XDG_CONFIG_HOME alone.
 */
#include "temp_folder.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

namespace ovela::test {

TempFolder::TempFolder(std::string_view prefix, const std::filesystem::path& base) {
  std::string pattern = (base / (std::string{prefix} + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in this buffer, so path_ is copied from it only afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern + " failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

EnvLookup configEnv(const std::filesystem::path& configHome) {
  return [dir = configHome.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view{name} == "XDG_CONFIG_HOME") return dir;
    return std::nullopt;
  };
}

}  // namespace ovela::test
