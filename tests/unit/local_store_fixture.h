// State stores on fresh configuration folders, for the store's tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/local_store.h"
#include "temp_config.h"

namespace ovela::test {

class StoreFolder : public TempConfig {
 protected:
  // A store on the fixture's folder.
  std::unique_ptr<localStore> makeStore() { return storeIn(root_); }
  // A store whose configuration folder is `dir`.
  static std::unique_ptr<localStore> storeIn(const std::filesystem::path& dir) {
    auto store =
        newLocalStore([dir = dir.string()](const char* name) -> std::optional<std::string> {
          if (std::string_view{name} == "XDG_CONFIG_HOME") return dir;
          return std::nullopt;
        });
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message);
    return store ? std::move(*store) : nullptr;
  }
  static unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
};

}  // namespace ovela::test
