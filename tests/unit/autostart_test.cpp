// The login start's entry: its text for odd executable paths (each checked
// by desktop-file-validate), and creating, replacing and removing it.
#include "desktop/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "temp_config.h"

namespace ovela {
namespace {

namespace fs = std::filesystem;

// desktop-file-validate's verdict on `path`, with its words on failure.
::testing::AssertionResult validates(const fs::path& path) {
  // The output file lies beside the entry and is removed before the verdict, so a later listing of
  // the folder doesn't show it. The shell command wraps both paths in single quotes, which works
  // only while neither holds one.
  const std::string output = path.string() + ".validate";
  const std::string command =
      "desktop-file-validate '" + path.string() + "' >'" + output + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in{output};
  const std::string words(std::istreambuf_iterator<char>{in}, {});
  fs::remove(output);
  // A zero status alone is not enough: a warning or hint printed by the tool fails the check too.
  if (status == 0 && words.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << status << ": " << words;
}

// Returns the Exec line without its newlines. The search includes the newline before the key, so a
// key that merely ends in "Exec" doesn't match. If there is no such line, find gives npos, at + 1
// wraps to 0 and the entry's first line comes back, which fails the comparison.
std::string execLine(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

// The autostart folder lies directly under root_, the value of XDG_CONFIG_HOME, not inside the
// program's own "Ovela" folder.
class Autostart : public test::TempConfig {
 protected:
  fs::path autostartFolder() const { return root_ / "autostart"; }
  fs::path entryFile() const { return autostartFolder() / "example.norvex.Ovela.desktop"; }
  static std::string ownEntry() {
    // The link names the running test binary, which is the executable setAutostart is expected to
    // write. A refused path makes value() throw and so fails the test.
    return autostartEntry(fs::read_symlink("/proc/self/exe").string()).value();
  }
  // The names in the autostart folder, to see that a failure left none.
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(autostartFolder()))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(Autostart, ExecQuotesEveryPathSoTheEntryValidates) {
  struct Case {
    std::string path, exec;
  };
  // Two layers of escaping add up here. Quoting an argument puts a backslash before a double
  // quote, backtick, dollar sign or backslash, and the entry's string syntax then doubles each
  // backslash. So a quote ends up with two backslashes before it, and one backslash becomes four.
  // Other shell characters stay as they are within the quotes.
  const Case cases[] = {
      {"/usr/bin/ovela-desktop", R"(Exec="/usr/bin/ovela-desktop")"},
      {"/opt/My Apps/ovela", R"(Exec="/opt/My Apps/ovela")"},
      {R"(/opt/say "hi"/ovela)", R"(Exec="/opt/say \\"hi\\"/ovela")"},
      {"/opt/$HOME/`x`/ovela", R"(Exec="/opt/\\$HOME/\\`x\\`/ovela")"},
      {R"(/opt/back\slash/ovela)", R"(Exec="/opt/back\\\\slash/ovela")"},
      {"/opt/a'b;c&d|e<f>g~h*i?j#k(l)m=n/ovela",
       R"(Exec="/opt/a'b;c&d|e<f>g~h*i?j#k(l)m=n/ovela")"},
      {"/opt/Ωmega/ovela", R"(Exec="/opt/Ωmega/ovela")"},
  };
  for (const auto& c : cases) {
    const auto entry = autostartEntry(c.path);
    ASSERT_TRUE(entry) << c.path;
    EXPECT_EQ(execLine(*entry), c.exec + " -no-open") << c.path;
    // autostartEntry only builds text, so the test makes the folder and file itself for the
    // validator to read.
    fs::create_directories(autostartFolder());
    writeAll(entryFile(), *entry);
    EXPECT_TRUE(validates(entryFile())) << c.path;
  }
}

TEST_F(Autostart, PathsAnEntryCannotHoldAreRefused) {
  struct Case {
    std::string path, reason;
  };
  const std::string notText = "the executable's path cannot stand in a desktop entry";
  // GLib refuses a doubled '%' inside a quoted Exec argument, and systemd's
  // autostart generator reads it as a field code: no launcher would start it.
  const std::string percent = notText + ": it holds '%', which desktops read as a field code";
  // The refused texts are a newline, the DEL control character, a byte that never occurs in UTF-8,
  // an encoded surrogate (U+D800) and a lead byte with no continuation. The last two hold a '%',
  // once bare and once as a field code.
  const Case cases[] = {
      {"/opt/new\nline/ovela", notText},
      {"/opt/\x7f/ovela", notText},
      {"/opt/\xff/ovela", notText},
      {"/opt/\xed\xa0\x80/ovela", notText},
      {"/opt/\xc3/ovela", notText},
      {"/opt/100%/ovela", percent},
      {"/home/u/pct%u/ovela-desktop", percent},
  };
  for (const auto& c : cases) {
    const auto entry = autostartEntry(c.path);
    ASSERT_FALSE(entry) << c.path;
    EXPECT_EQ(entry.error().message, c.reason) << c.path;
  }
}

TEST_F(Autostart, TheEntryIsAWholeAutostartEntryForThisExecutable) {
  const std::string entry = ownEntry();
  // The newlines around each key make it match as a whole line, not as part of a longer one.
  for (const std::string line :
       {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Ovela\n",
        "\nIcon=example.norvex.Ovela\n", "\nX-GNOME-Autostart-enabled=true\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  // At login the host starts without a window: its notices remind alone.
  EXPECT_EQ(execLine(entry),
            "Exec=" + quoteExecArgument(fs::read_symlink("/proc/self/exe").string()) + " -no-open");
}

TEST_F(Autostart, CreatesReplacesAndRemovesTheEntry) {
  EXPECT_EQ(autostartEnabled(env()), false);
  ASSERT_TRUE(setAutostart(true, env()));
  EXPECT_EQ(autostartEnabled(env()), true);
  EXPECT_EQ(readAll(entryFile()), ownEntry());
  EXPECT_TRUE(validates(entryFile()));
  struct stat info {};
  ASSERT_EQ(::stat(autostartFolder().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: the folder is for its
  // owner alone, the entry readable by others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(entryFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // An entry of an executable that moved starts today's one once enabled again.
  writeAll(entryFile(), "[Desktop Entry]\nType=Application\nName=Ovela\nExec=/old/ovela\n");
  ASSERT_TRUE(setAutostart(true, env()));
  EXPECT_EQ(readAll(entryFile()), ownEntry());
  // The whole listing is compared, so a temporary file left behind by the replacement would show
  // up here.
  EXPECT_EQ(folderNames(), std::vector<std::string>{"example.norvex.Ovela.desktop"});

  ASSERT_TRUE(setAutostart(false, env()));
  EXPECT_EQ(autostartEnabled(env()), false);
  EXPECT_FALSE(fs::exists(entryFile()));
  EXPECT_TRUE(setAutostart(false, env())) << "off stays off";
}

TEST_F(Autostart, AFailedWriteChangesNothing) {
  // A file where the autostart folder belongs.
  writeAll(autostartFolder(), "not a folder");
  // The entry is first written to a temporary named after it and the process id. Opening that
  // fails because its parent is a regular file, and the message must name the temporary, not the
  // entry.
  auto written = setAutostart(true, env());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "open " + entryFile().string() + "." +
                                         std::to_string(::getpid()) + ".tmp: Not a directory");
  EXPECT_EQ(readAll(autostartFolder()), "not a folder");
  EXPECT_EQ(autostartEnabled(env()), false);

  // A folder where the entry belongs: the rename cannot replace it.
  fs::remove(autostartFolder());
  // This makes a folder with the entry's own name. The temporary can now be written beside it, so
  // the failure comes one step later, at the rename, and the temporary has to be cleaned up.
  fs::create_directories(entryFile());
  written = setAutostart(true, env());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("rename " + entryFile().string() + ": "))
      << written.error().message;
  EXPECT_TRUE(fs::is_directory(entryFile()));
  EXPECT_EQ(folderNames(), std::vector<std::string>{"example.norvex.Ovela.desktop"})
      << "the temporary is gone";
  // A folder with the entry's name does not count as an enabled entry.
  EXPECT_EQ(autostartEnabled(env()), false);
}

TEST_F(Autostart, WithoutAConfigurationFolderEveryCallFails) {
  const EnvLookup empty = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  const std::string message = "neither $XDG_CONFIG_HOME nor $HOME are defined";
  EXPECT_EQ(autostartEnabled(empty).error().message, message);
  EXPECT_EQ(setAutostart(true, empty).error().message, message);
  EXPECT_EQ(setAutostart(false, empty).error().message, message);
}

}  // namespace
}  // namespace ovela
