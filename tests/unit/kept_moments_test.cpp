// The kept moments: the file as the page sent it, read back only when it is
// this user's own regular file, and what a host that starts makes of it.
#include "reminders/kept_moments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "temp_config.h"

namespace ovela {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Puts the tests at the file itself as well as at the functions, so that they can plant entries
// under its name and check its mode.
class KeptMomentsTest : public test::TempConfig {
 protected:
  // The base goes first, as folder() comes from it. The folder is made here because some tests
  // read from it, or plant entries in it, without any keepMoments call before.
  void SetUp() override {
    TempConfig::SetUp();
    fs::create_directories(folder());
  }
  fs::path file() const { return folder() / "reminders.json"; }
};

TEST_F(KeptMomentsTest, IsReadBackAsKeptWithItsTime) {
  // value() throws on an error, so a missing file has to be a success that holds nothing, not a
  // failed read.
  EXPECT_EQ(readKeptMoments(folder().string()).value(), std::nullopt) << "none kept yet";
  const std::string sent = R"({"moments":[]})";
  // Taken ahead of the write, so that keptAt is held between two readings of the clock.
  const WallTime before = wallNow();
  ASSERT_TRUE(keepMoments(folder().string(), sent));
  auto kept = readKeptMoments(folder().string());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->document, sent);
  EXPECT_GE((*kept)->keptAt, before - 1s) << "the file's time, to a file system's grain";
  EXPECT_LE((*kept)->keptAt, wallNow() + 1s);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(KeptMomentsTest, AFileTheHostDidNotWriteIsRefused) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& file, const fs::path& folder);
  };
  const Case cases[] = {
      {"a link",
       [](const fs::path& f, const fs::path& dir) {
         // The target holds the same document that the test above reads back, so only the link
         // itself can be the reason for the refusal.
         TempConfig::writeAll(dir / "elsewhere", R"({"moments":[]})");
         fs::create_symlink(dir / "elsewhere", f);
       }},
      {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
      {"a FIFO", [](const fs::path& f, const fs::path&) { ::mkfifo(f.c_str(), 0600); }},
      {"too long",
       [](const fs::path& f, const fs::path&) {
         TempConfig::writeAll(f, std::string(kMaxReminderDocumentBytes + 1, ' '));
       }},
  };
  for (const auto& c : cases) {
    // Clears what the previous case planted, be it a link, a folder or a file; a link goes without
    // its target.
    fs::remove_all(file());
    c.make(file(), folder());
    // No one opens the FIFO for writing, so a read that waited for a writer would hang here.
    EXPECT_FALSE(readKeptMoments(folder().string())) << c.name;
  }
}

// Fills a Moment by position, so it depends on the order of the fields. Half the period goes in
// beside it: 20min gives 10min, and the default gives zero for both.
Moment moment(MomentKind kind, WallTime at, std::chrono::milliseconds period = {}) {
  return {kind, at, "T", "", period, period / 2, "", "", std::nullopt};
}

// The eye break and the mindful pause a full period after the start; a
// tear dose, nap or countdown end only while it lies ahead.
TEST(ResumeAtStart, KeepsWhatLiesAheadAndStartsTheBreaksAfresh) {
  const WallTime start = wallNow();
  // The eye break is three hours overdue and the mindful pause still ten minutes off, yet both
  // count anew from start. The nap is a second past, and the countdown falls exactly on start,
  // which no longer counts as ahead, so three of the five remain.
  ReminderDocument kept{
      false,
      {moment(MomentKind::eye, start - 3h, 20min),
       moment(MomentKind::mindful, start + 10min, 60min), moment(MomentKind::tears, start + 2h),
       moment(MomentKind::nap, start - 1s), moment(MomentKind::countdown, start)}};
  const ReminderDocument resumed = resumeAtStart(kept, start);
  EXPECT_FALSE(resumed.notify) << "as the page last said";
  ASSERT_EQ(resumed.moments.size(), 3u);
  EXPECT_EQ(resumed.moments[0].kind, MomentKind::eye);
  EXPECT_EQ(resumed.moments[0].at, start + 20min);
  EXPECT_EQ(resumed.moments[1].kind, MomentKind::mindful);
  EXPECT_EQ(resumed.moments[1].at, start + 60min);
  EXPECT_EQ(resumed.moments[2].kind, MomentKind::tears);
  EXPECT_EQ(resumed.moments[2].at, start + 2h);
}

}  // namespace
}  // namespace ovela
