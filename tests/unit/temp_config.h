// A fresh configuration folder under the system's temporary folder, removed
// with the fixture, and an environment that points the store at it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config_dir.h"

namespace ovela::testing {

// Paths are derived from root_, which SetUp fills before each test; only the root is created, so
// the "Ovela" folder is absent until something makes it.
class TempConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovela-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern holds the real name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // A root left without owner permissions could not be emptied; this resets the root alone, not
    // its subfolders.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  EnvLookup env() const {
    // The lambda owns a copy of the path; other names, HOME included, read as unset.
    return [dir = root_.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view{name} == "XDG_CONFIG_HOME") return dir;
      return std::nullopt;
    };
  }
  std::filesystem::path folder() const { return root_ / "Ovela"; }
  std::filesystem::path stateFile() const { return folder() / "state.json"; }
  std::filesystem::path tmpFile() const { return folder() / "state.json.tmp"; }

  // A file that cannot be opened gives an empty string, just as an empty file does.
  static std::string readAll(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Parent folders must already exist; a failed open or write goes unreported.
  static void writeAll(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
  }

  std::filesystem::path root_;
};

}  // namespace ovela::testing
