#include "local_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "temp_config.h"

namespace ovela {
namespace {

namespace fs = std::filesystem;

class LocalStore : public testing::TempConfig {
 protected:
  std::unique_ptr<localStore> makeStore() {
    auto store = newLocalStore(env());
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message);
    return store ? std::move(*store) : nullptr;
  }
  static unsigned mode(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
  }
};

TEST_F(LocalStore, CreatesPrivateFolderButNoFileAndLoadsEmptyObject) {
  auto store = makeStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(mode(folder()), 0700u);
  EXPECT_FALSE(fs::exists(stateFile()));
  EXPECT_EQ(store->load().value(), "{}");
  EXPECT_EQ(store->statePath(), stateFile().string());
}

TEST_F(LocalStore, KeepsAnExistingFolderAsItIs) {
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(makeStore());
  EXPECT_EQ(mode(folder()), 0750u);
}

TEST_F(LocalStore, SavesAnyJsonValueAndLoadsItsExactBytes) {
  auto store = makeStore();
  for (std::string_view document :
       {"{\"b\": 1,\n  \"a\": [true]}\n", "null", "[]", "42", "\"lone\"", "\"\xff\""}) {
    ASSERT_TRUE(store->save(document).has_value()) << document;
    EXPECT_EQ(store->load().value(), document);
    EXPECT_EQ(readAll(stateFile()), document);
  }
  EXPECT_EQ(mode(stateFile()), 0600u);
}

TEST_F(LocalStore, RefusesInvalidDocumentsAndKeepsThePreviousOne) {
  auto store = makeStore();
  ASSERT_TRUE(store->save("{\"kept\":true}").has_value());
  fs::remove(tmpFile());
  for (std::string_view document : {"", "{}{}", "[1,]", "\xef\xbb\xbf{}", "{} \x80"}) {
    auto saved = store->save(document);
    ASSERT_FALSE(saved.has_value()) << document;
    EXPECT_EQ(saved.error().message, "state payload must be valid JSON");
    EXPECT_EQ(store->load().value(), "{\"kept\":true}");
    EXPECT_FALSE(fs::exists(tmpFile())) << "a refused document never touches the disk";
  }
}

TEST_F(LocalStore, ReturnsHandEditedFilesUnchanged) {
  auto store = makeStore();
  for (std::string_view content : {"", "not json {", "{\"a\":1}\n\n"}) {
    writeAll(stateFile(), content);
    EXPECT_EQ(store->load().value(), content);
  }
}

TEST_F(LocalStore, FolderInPlaceOfTheStateFile) {
  auto store = makeStore();
  fs::create_directory(stateFile());
  auto loaded = store->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "read " + stateFile().string() + ": Is a directory");

  auto saved = store->save("{\"new\":1}");
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message.starts_with("rename " + tmpFile().string() + " " +
                                                stateFile().string() + ": "))
      << saved.error().message;
  EXPECT_EQ(readAll(tmpFile()), "{\"new\":1}");
}

TEST_F(LocalStore, OverwritesATemporaryFileLeftBehind) {
  auto store = makeStore();
  writeAll(tmpFile(), std::string(4096, 'x'));
  ASSERT_TRUE(store->save("[1]").has_value());
  EXPECT_EQ(readAll(stateFile()), "[1]");
}

TEST_F(LocalStore, TemporaryFileThatCannotBeOpenedFailsTheSaveAndKeepsTheFile) {
  auto store = makeStore();
  ASSERT_TRUE(store->save("{\"v\":1}").has_value());
  fs::remove(tmpFile());
  fs::create_directory(tmpFile());  // refuses to be opened for writing, even by root
  auto saved = store->save("{\"v\":2}");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "open " + tmpFile().string() + ": Is a directory");
  EXPECT_EQ(store->load().value(), "{\"v\":1}");
}

TEST_F(LocalStore, CreationFailuresCarryTheirContext) {
  auto unresolved = newLocalStore([](const char*) { return std::nullopt; });
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().message,
            "resolving user config directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
  ASSERT_TRUE(unresolved.error().cause);

  writeAll(folder(), "a file where the folder belongs");
  auto blocked = newLocalStore(env());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message,
            "creating config directory: mkdir " + folder().string() + ": Not a directory");
}

// Saves from several threads, through two stores on one folder (as two host
// processes would be), always leave one whole document that was sent.
TEST_F(LocalStore, ConcurrentSavesLeaveOneWholeDocument) {
  auto first = makeStore();
  auto second = makeStore();
  std::set<std::string> sent;
  std::vector<std::string> documents;
  for (int i = 0; i < 16; ++i) {
    documents.push_back(
        "{\"writer\":" + std::to_string(i) + ",\"pad\":\"" +
        std::string(static_cast<std::size_t>(20000 + i * 997), static_cast<char>('a' + i % 26)) +
        "\"}");
    sent.insert(documents.back());
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&, i] {
      localStore& store = i % 2 ? *first : *second;
      for (int round = 0; round < 10; ++round) {
        EXPECT_TRUE(store.save(documents[static_cast<std::size_t>(i)]).has_value());
        auto loaded = store.load();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_TRUE(sent.contains(*loaded)) << "torn document of " << loaded->size() << " bytes";
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_TRUE(sent.contains(readAll(stateFile())));
}

}  // namespace
}  // namespace ovela
