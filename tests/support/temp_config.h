// A test fixture with a fresh configuration folder, removed with the
// fixture, and an environment that points the store at it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "temp_folder.h"

namespace ovela::test {

class TempConfig : public ::testing::Test {
 protected:
  void SetUp() override { root_ = folder_.emplace().path(); }
  void TearDown() override { folder_.reset(); }

  EnvLookup env() const { return configEnv(root_); }
  std::filesystem::path folder() const { return root_ / "Ovela"; }
  std::filesystem::path stateFile() const { return folder() / "state.json"; }
  std::filesystem::path tmpFile() const { return folder() / "state.json.tmp"; }

  static std::string readAll(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void writeAll(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
  }

  std::filesystem::path root_;

 private:
  std::optional<TempFolder> folder_;
};

}  // namespace ovela::test
