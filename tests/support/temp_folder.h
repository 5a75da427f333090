// A fresh folder under the system's temporary folder (or another base),
// removed with everything in it when the object goes; and the environment
// that points the host's configuration folder into such a folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/config_dir.h"

namespace ovela::test {

class TempFolder {
 public:
  // "<base>/<prefix>-XXXXXX"; throws std::runtime_error when it cannot be made.
  explicit TempFolder(std::string_view prefix = "ovela-test",
                      const std::filesystem::path& base = std::filesystem::temp_directory_path());
  // Removes the folder even where a test took its permissions away.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An environment with XDG_CONFIG_HOME at `configHome` and nothing else set.
EnvLookup configEnv(const std::filesystem::path& configHome);

}  // namespace ovela::test
