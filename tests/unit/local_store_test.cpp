/*
 * Drives the state store through real files: what a save leaves on disk, what a load answers, and
 * how each reports a failure. A save checks the document, writes it to a temporary file and
 * renames that over the state file, so the tests look at both names to see how far a save came. A
 * load answers a pointer to the file's bytes, and may answer from memory once the file has been
 * left alone for a while. Several tests therefore change the file behind the store's back,
 * directly or through a second store on the same folder.
 */
#include "store/local_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "local_store_fixture.h"

namespace ovela {
namespace {

namespace fs = std::filesystem;

// The fixture, not to be confused with localStore, the class under test, whose name differs only
// in its first letter.
class LocalStore : public test::StoreFolder {
 protected:
  // Rewrites `path` in place and puts its access and modification times
  // back, so that only its change time tells.
  static void rewriteKeepingTimes(const fs::path& path, std::string_view text) {
    // The times have to be read before the write, which moves them.
    struct stat info {};
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    writeAll(path, text);
    // utimensat takes the access time first, then the modification time. It has no way to set the
    // change time, which the kernel moves on by itself.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(LocalStore, CreatesPrivateFolderButNoFileAndLoadsEmptyObject) {
  auto store = makeStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(mode(folder()), 0700u);
  // Making the store makes the folder only; the file first appears with a save, and until then a
  // load answers an empty object rather than an error.
  EXPECT_FALSE(fs::exists(stateFile()));
  EXPECT_EQ(*store->load().value(), "{}");
  EXPECT_EQ(store->statePath(), stateFile().string());
}

// The state folder is private to its user: one of ours that others may read
// or write is made 0700, so that nobody else can plant files in it or read
// the document; another user's is not ours to change.
TEST_F(LocalStore, MakesAnExistingFolderOfOursPrivateAndLeavesOthersAsTheyAre) {
  struct Case {
    std::string name;
    unsigned before;
    bool ours;
    unsigned want;
  };
  const bool root = ::geteuid() == 0;
  // The mode helper keeps the set-id and sticky bits too, so for 03770 a result of 0700 means that
  // those were dropped along with the group's access.
  const Case cases[] = {
      {"ours, open to everyone", 0777, true, 0700},
      {"ours, readable by the group", 0750, true, 0700},
      {"ours, set-group-id and sticky", 03770, true, 0700},
      {"another user's", 0750, false, 0750},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!c.ours && !root) continue;  // only root can give a folder away
    const fs::path config = root_ / ("case" + std::to_string(i));
    fs::create_directories(config / "Ovela");
    ASSERT_EQ(::chmod((config / "Ovela").c_str(), c.before), 0);
    if (!c.ours) {
      // Only root gets here, so any owner other than 0 makes the folder someone else's.
      ASSERT_EQ(::chown((config / "Ovela").c_str(), 65534, 65534), 0);
    }
    // The folder's mode is settled while the store is made, so the store itself can be dropped at
    // once. For another user's folder, making the store still has to succeed.
    ASSERT_TRUE(storeIn(config));
    EXPECT_EQ(mode(config / "Ovela"), c.want);
  }
  // Comes after the loop, so that the cases on our own folders are checked for every user.
  if (!root) GTEST_SKIP() << "another user's folder takes root to make";
}

TEST_F(LocalStore, SavesAnyJsonValueAndLoadsItsExactBytes) {
  auto store = makeStore();
  // The line break, the spacing and the byte that is not UTF-8 would not survive a store that
  // parsed the document and wrote it out anew.
  for (std::string_view document :
       {"{\"b\": 1,\n  \"a\": [true]}\n", "null", "[]", "42", "\"lone\"", "\"\xff\""}) {
    ASSERT_TRUE(store->save(document).has_value()) << document;
    EXPECT_EQ(*store->load().value(), document);
    EXPECT_EQ(readAll(stateFile()), document);
  }
  EXPECT_EQ(mode(stateFile()), 0600u);
}

TEST_F(LocalStore, RefusesInvalidDocumentsAndKeepsThePreviousOne) {
  auto store = makeStore();
  ASSERT_TRUE(store->save("{\"kept\":true}").has_value());
  // Frees the temporary name, so that anything found there later was made by a refused save.
  fs::remove(tmpFile());
  for (std::string_view document : {"", "{}{}", "[1,]", "\xef\xbb\xbf{}", "{} \x80"}) {
    auto saved = store->save(document);
    ASSERT_FALSE(saved.has_value()) << document;
    EXPECT_EQ(saved.error().message, "state payload must be valid JSON");
    EXPECT_EQ(*store->load().value(), "{\"kept\":true}");
    EXPECT_FALSE(fs::exists(tmpFile())) << "a refused document never touches the disk";
  }
}

TEST_F(LocalStore, ReturnsHandEditedFilesUnchanged) {
  auto store = makeStore();
  // Only save checks for JSON: load hands over text such as "not json {" as it stands and trims no
  // line breaks at the end.
  for (std::string_view content : {"", "not json {", "{\"a\":1}\n\n"}) {
    writeAll(stateFile(), content);
    EXPECT_EQ(*store->load().value(), content);
  }
}

TEST_F(LocalStore, FolderInPlaceOfTheStateFile) {
  auto store = makeStore();
  // A folder can be opened for reading but not read, so the load's error names the read, not the
  // open.
  fs::create_directory(stateFile());
  auto loaded = store->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "read " + stateFile().string() + ": Is a directory");

  auto saved = store->save("{\"new\":1}");
  ASSERT_FALSE(saved.has_value());
  // Only the start is compared, which leaves the system's own reason open.
  EXPECT_TRUE(saved.error().message.starts_with("rename " + tmpFile().string() + " " +
                                                stateFile().string() + ": "))
      << saved.error().message;
  // When the rename fails, the temporary file is already complete, and it stays with the new
  // document in it.
  EXPECT_EQ(readAll(tmpFile()), "{\"new\":1}");
}

TEST_F(LocalStore, OverwritesATemporaryFileLeftBehind) {
  auto store = makeStore();
  // Far longer than the three bytes saved next, so leftovers would show after "[1]" if the old
  // content were not cut off.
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
  // The open fails before anything reaches the state file, which only the final rename replaces.
  EXPECT_EQ(*store->load().value(), "{\"v\":1}");
}

TEST_F(LocalStore, CreationFailuresCarryTheirContext) {
  // Each layer puts its context before the message of its cause and keeps the cause, so both the
  // full text and the inner message can be checked.
  auto unresolved = newLocalStore([](const char*) { return std::nullopt; });
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().message,
            "resolving user config directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
  ASSERT_TRUE(unresolved.error().cause);
  EXPECT_EQ(unresolved.error().cause->message, "neither $XDG_CONFIG_HOME nor $HOME are defined");

  // No store may be made on this folder earlier in the test, as that would create the folder and
  // leave no room for the file.
  writeAll(folder(), "a file where the folder belongs");
  auto blocked = newLocalStore(env());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message,
            "creating config directory: mkdir " + folder().string() + ": Not a directory");
  ASSERT_TRUE(blocked.error().cause);
  EXPECT_EQ(blocked.error().cause->message, "mkdir " + folder().string() + ": Not a directory");
}

// Saves from several threads, through two stores on one folder (as two host
// processes would be), always leave one whole document that was sent.
TEST_F(LocalStore, ConcurrentSavesLeaveOneWholeDocument) {
  auto first = makeStore();
  auto second = makeStore();
  std::set<std::string> sent;
  std::vector<std::string> documents;
  // Each document has its own letter and length, from 20000 padding bytes for writer 0 to 34955
  // for writer 15, so a mix of two saves or a cut-off one matches nothing in `sent`.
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
      // Odd writers share one store and even writers the other, so saves compete within a store as
      // well as between the two.
      localStore& store = i % 2 ? *first : *second;
      for (int round = 0; round < 10; ++round) {
        EXPECT_TRUE(store.save(documents[static_cast<std::size_t>(i)]).has_value());
        auto loaded = store.load();
        ASSERT_TRUE(loaded.has_value());
        // Another writer may have saved in between, so the load may answer any document that was
        // sent, not just this thread's own.
        EXPECT_TRUE(sent.contains(**loaded))
            << "torn document of " << (*loaded)->size() << " bytes";
      }
    });
  }
  // The writers use the test's local variables by reference, and the last check needs the file at
  // rest.
  for (auto& writer : writers) writer.join();
  EXPECT_TRUE(sent.contains(readAll(stateFile())));
}

// Once its file has settled, a document is answered from memory (the very
// same bytes every time) until the file changes in any way; the next load
// then reads the change.
TEST_F(LocalStore, SettledDocumentsAreKeptUntilTheFileChanges) {
  const std::string before = R"({"v":"before"})";
  // As long as `before`, since "before" and "after!" have six characters each, so the file's size
  // does not give the change away.
  const std::string sameSize = R"({"v":"after!"})";
  const std::string longer = R"({"v":"from another host"})";
  struct Case {
    std::string name;
    // `other` is a second store on the same folder; what it saves reaches the first store only
    // through the file.
    std::function<void(const fs::path& file, localStore& other)> change;
    std::optional<std::string> want;  // none: the load fails
  };
  const Case cases[] = {
      {"another store saves", [&](auto&, auto& other) { ASSERT_TRUE(other.save(longer)); }, longer},
      {"another store saves as many bytes",
       [&](auto&, auto& other) { ASSERT_TRUE(other.save(sameSize)); }, sameSize},
      {"a file renamed into place",
       [&](const fs::path& file, auto&) {
         writeAll(file.string() + ".new", sameSize);
         // The rename puts a different file under the name, instead of new bytes into the old one.
         fs::rename(file.string() + ".new", file);
       },
       sameSize},
      {"rewritten in place, as many bytes",
       [&](const fs::path& file, auto&) { writeAll(file, sameSize); }, sameSize},
      {"rewritten in place, its times put back",
       [&](const fs::path& file, auto&) { rewriteKeepingTimes(file, sameSize); }, sameSize},
      {"deleted", [](const fs::path& file, auto&) { fs::remove(file); }, "{}"},
      {"a folder in its place",
       [](const fs::path& file, auto&) {
         fs::remove(file);
         fs::create_directory(file);
       },
       std::nullopt},
  };
  struct Setup {
    std::unique_ptr<localStore> store, other;
  };
  // All folders are filled before the wait, so that one pause serves every case.
  std::vector<Setup> setups;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path dir = root_ / ("case" + std::to_string(i));
    setups.push_back({storeIn(dir), storeIn(dir)});
    ASSERT_TRUE(setups.back().store->save(before));
  }
  // The extra 200 ms take the files clearly past the settle time; without the wait, loads would
  // read afresh and the pointer check below would fail.
  std::this_thread::sleep_for(kSettleTime + std::chrono::milliseconds{200});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    localStore& store = *setups[i].store;
    auto first = store.load();
    auto second = store.load();
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_EQ(**first, before) << c.name;
    // Compares addresses, not text: a second read of the file would give equal bytes in another
    // place.
    EXPECT_EQ(first->get(), second->get()) << c.name << ": the document was read again";
    c.change(store.statePath(), *setups[i].other);
    // The very first load after the change has to notice it; there is no second wait.
    auto loaded = store.load();
    if (!c.want) {
      EXPECT_FALSE(loaded.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message;
    EXPECT_EQ(**loaded, *c.want) << c.name;
  }
}

// A file that changed moments ago is read afresh by every load: a change in
// the same tick of the file system's clock leaves all its times as they were.
TEST_F(LocalStore, RecentlyChangedFilesAreReadAfresh) {
  auto store = makeStore();
  writeAll(stateFile(), R"({"n":0})");
  for (std::string_view content : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) {
    // Each text is as long as the last and the modification time is put back, so only the change
    // time could tell, and two quick writes may share even that. A document kept from the previous
    // round would show up as the old number.
    rewriteKeepingTimes(stateFile(), content);
    EXPECT_EQ(*store->load().value(), content);
  }
}

}  // namespace
}  // namespace ovela
