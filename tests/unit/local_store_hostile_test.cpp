// The state store against a state folder that someone else prepared: what
// stands in place of the state file or of its temporary file, and a disk
// that fills up during a save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <string>

#include "local_store_fixture.h"
#include "store/local_store.h"

namespace ovela {
namespace {

namespace fs = std::filesystem;

class HostileStateFolder : public test::StoreFolder {
 protected:
  // Loads on a thread of its own, so that a load that blocks fails the test
  // rather than hanging it: a FIFO's open waits for a writer, so one is
  // opened, which lets the load return.
  static Result<localStore::Document> loadOrFailWhenBlocked(localStore& store) {
    auto pending = std::async(std::launch::async, [&store] { return store.load(); });
    if (pending.wait_for(std::chrono::seconds{10}) == std::future_status::timeout) {
      ADD_FAILURE() << "the load blocked";
      const int writer = ::open(store.statePath().c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    return pending.get();
  }
};

// A JSON document of exactly `size` bytes.
std::string documentOfSize(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

// What is not a regular state file of at most 1 MiB is answered with an
// error that says why, at once: nothing blocks (a FIFO), follows a link out
// of the folder, or reads without end (/dev/zero).
TEST_F(HostileStateFolder, LoadRefusesWhatIsNotARegularFileOfAtMostOneMiB) {
  const fs::path outside = root_ / "outside.json";
  writeAll(outside, R"({"outside":true})");
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> plant;
    std::string failure;  // "<op>: <reason>"; empty: the load answers the file
  };
  const std::string tooLarge = documentOfSize(kMaxStateBytes + 1);
  const std::string largest = documentOfSize(kMaxStateBytes);
  const Case cases[] = {
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "read: not a regular file"},
      {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
       "open: Too many levels of symbolic links"},
      {"a link to a file outside the folder",
       [&](const fs::path& file) { fs::create_symlink(outside, file); },
       "open: Too many levels of symbolic links"},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); },
       "read: Is a directory"},
      {"a file one byte over 1 MiB", [&](const fs::path& file) { writeAll(file, tooLarge); },
       "read: file too large (over 1048576 bytes)"},
      {"a file of exactly 1 MiB", [&](const fs::path& file) { writeAll(file, largest); }, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto store = storeIn(root_ / ("case" + std::to_string(i)));
    ASSERT_TRUE(store);
    c.plant(store->statePath());
    const auto started = std::chrono::steady_clock::now();
    auto loaded = loadOrFailWhenBlocked(*store);
    if (c.failure.empty()) {
      EXPECT_TRUE(loaded.has_value() && **loaded == largest);
      continue;
    }
    if (loaded) {
      ADD_FAILURE() << "answered " << (*loaded)->size() << " bytes";
      continue;
    }
    const std::size_t colon = c.failure.find(':');
    EXPECT_EQ(loaded.error().message,
              c.failure.substr(0, colon) + " " + store->statePath() + c.failure.substr(colon));
    std::cout << "  " << c.name << ": refused in "
              << std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " us\n";
  }
  EXPECT_EQ(readAll(outside), R"({"outside":true})");
}

// Whatever stands at the temporary file's name before a save, the document
// goes into a new file of the folder with mode 0600, and nothing outside the
// folder is written or made.
TEST_F(HostileStateFolder, SaveWritesOnlyANewPrivateFileInTheFolder) {
  const fs::path victim = root_ / "victim";
  const fs::path nowhere = root_ / "made-by-the-save";
  struct Case {
    std::string name;
    std::function<void(const fs::path& tmp)> plant;
  };
  const Case cases[] = {
      {"a link to a file outside the folder",
       [&](const fs::path& tmp) { fs::create_symlink(victim, tmp); }},
      {"a link to a missing file outside the folder",
       [&](const fs::path& tmp) { fs::create_symlink(nowhere, tmp); }},
      {"a left-over file that everyone may write",
       [](const fs::path& tmp) {
         writeAll(tmp, "left over");
         ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
       }},
  };
  const std::string document = R"({"saved":true})";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    writeAll(victim, "victim");
    fs::remove(nowhere);
    auto store = storeIn(root_ / ("case" + std::to_string(i)));
    ASSERT_TRUE(store);
    const fs::path file = store->statePath();
    c.plant(file.string() + ".tmp");
    auto saved = store->save(document);
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    auto loaded = store->load();
    EXPECT_TRUE(loaded.has_value() && **loaded == document);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".tmp")));
    EXPECT_EQ(readAll(victim), "victim");
    EXPECT_FALSE(fs::exists(nowhere));
  }
}

// Lowers the largest file this process may write, so that a write beyond it
// fails as on a full disk (EFBIG, with SIGXFSZ ignored), until destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &savedAction_);
    const rlimit lowered{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction savedAction_ {};
};

// A save that cannot write its whole document takes its partly written
// temporary file away again, so a full disk is not kept full by it; the
// error says why, and the previous document stays.
TEST_F(HostileStateFolder, FailedWriteRemovesItsTemporaryFile) {
  auto store = makeStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->save(R"({"before":true})").has_value());
  const std::string document = documentOfSize(600 * 1024);
  {
    FileSizeLimit limit{64 * 1024};
    auto saved = store->save(document);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "write " + tmpFile().string() + ": File too large");
  }
  std::error_code missing;
  EXPECT_FALSE(fs::exists(tmpFile())) << fs::file_size(tmpFile(), missing) << " bytes left";
  EXPECT_EQ(*store->load().value(), R"({"before":true})");
  ASSERT_TRUE(store->save(document).has_value()) << "the next save, with room, succeeds";
  EXPECT_EQ(readAll(stateFile()), document);
}

}  // namespace
}  // namespace ovela
