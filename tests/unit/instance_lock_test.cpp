// The single-host claim on a state folder: the record's text, the lock and
// the record's file, the hand-over decision and the port reservation.
#include "instance/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "free_port.h"
#include "other_user.h"
#include "platform/platform.h"
#include "temp_config.h"

namespace ovela {
namespace {

namespace fs = std::filesystem;
using test::bindLoopback;
using test::freePort;
using namespace std::chrono_literals;

TEST(InstanceRecordText, ReadsWhatItWritesAndNothingElse) {
  const auto record = loopbackRecord(4242, 40123);
  EXPECT_EQ(formatInstanceRecord(record), "url=http://127.0.0.1:40123/\npid=4242\nport=40123\n");
  EXPECT_EQ(parseInstanceRecord(formatInstanceRecord(record)), record);

  struct Case {
    std::string name, text;
    bool valid;
  };
  // The url has to be the loopback one that the port gives, so url port 81 beside port=80 is
  // refused. Numbers are plain decimal digits without sign or leading zero. 99999999999 would fit
  // in 64 bits and is still too large for a pid, and 65536 is one past the highest port.
  const Case cases[] = {
      {"other order, other lines, no final line feed",
       "# note\nport=1\nextra=x\npid=7\nurl=http://127.0.0.1:1/", true},
      {"highest port", "url=http://127.0.0.1:65535/\npid=1\nport=65535\n", true},
      {"empty", "", false},
      {"no url", "pid=7\nport=80\n", false},
      {"no pid", "url=http://127.0.0.1:80/\nport=80\n", false},
      {"url of another port", "url=http://127.0.0.1:81/\npid=7\nport=80\n", false},
      {"url of another host", "url=http://192.0.2.1:80/\npid=7\nport=80\n", false},
      {"url with a path", "url=http://127.0.0.1:80/x\npid=7\nport=80\n", false},
      {"port 0", "url=http://127.0.0.1:0/\npid=7\nport=0\n", false},
      {"port too large", "url=http://127.0.0.1:65536/\npid=7\nport=65536\n", false},
      {"leading zero", "url=http://127.0.0.1:80/\npid=07\nport=80\n", false},
      {"signed pid", "url=http://127.0.0.1:80/\npid=+7\nport=80\n", false},
      {"negative pid", "url=http://127.0.0.1:80/\npid=-7\nport=80\n", false},
      {"pid too large", "url=http://127.0.0.1:80/\npid=99999999999\nport=80\n", false},
      {"pid with junk", "url=http://127.0.0.1:80/\npid=7x\nport=80\n", false},
      {"carriage returns", "url=http://127.0.0.1:80/\r\npid=7\r\nport=80\r\n", false},
      {"a name twice", "url=http://127.0.0.1:80/\npid=7\npid=8\nport=80\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInstanceRecord(c.text).has_value(), c.valid) << c.name;
  }
}

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The id of a process that has ended and been reaped.
std::int64_t endedPid() {
  // The child leaves through _exit, which skips the exit handlers and stream flushes it inherited
  // from the test program. The waitpid matters as well: an unreaped child stays a zombie, whose id
  // still counts as an existing process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Gives a test a state folder and lets it play the other host: holdLock takes the lock,
// writeRecord leaves a record, and claim runs the code under test with a canned probe. Claims made
// here and the held lock meet in the same lock file.
class InstanceClaimTest : public test::TempConfig {
 protected:
  void SetUp() override {
    TempConfig::SetUp();
    // holdLock and writeRecord put files in the folder before a claim has run, so it has to exist
    // by then.
    fs::create_directories(folder());
  }
  void TearDown() override {
    // Covers tests that end with the lock still held; closing the descriptor drops the lock.
    if (heldLock_ >= 0) ::close(heldLock_);
    TempConfig::TearDown();
  }

  fs::path lockFile() const { return folder() / "instance.lock"; }
  fs::path recordFile() const { return folder() / "instance.record"; }

  // Takes the lock as another process would: through an open file of its own.
  void holdLock() {
    // flock ties a lock to the open file, not to the process, so this separate open conflicts with
    // a claim's own even inside one test program.
    heldLock_ = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(heldLock_, LOCK_EX | LOCK_NB), 0);
  }
  void releaseLock() {
    ::close(heldLock_);
    // Keeps TearDown from closing the same descriptor number again, which could belong to another
    // file by then.
    heldLock_ = -1;
  }
  // Finds out by trying to take the lock, and the close gives it straight back. Without O_CREAT a
  // missing lock file is not made here and reads as not free.
  bool lockIsFree() const {
    const int fd = ::open(lockFile().c_str(), O_RDWR | O_CLOEXEC);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  void writeRecord(const InstanceRecord& record) {
    writeAll(recordFile(), formatInstanceRecord(record));
  }

  // A claim whose probe answers `answer` and counts the questions.
  InstanceClaim claim(bool answer, std::chrono::milliseconds wait = 5s) {
    ClaimSettings settings;
    settings.wait = wait;
    // The answer is copied into the probe, while the count goes to the fixture, where the test
    // reads it after the claim has returned.
    settings.answers = [this, answer](const InstanceRecord&) {
      ++asked_;
      return answer;
    };
    return claimInstance(folder().string(), settings);
  }

  int heldLock_ = -1;
  // Tests that claim several times set this back to 0 before each claim.
  int asked_ = 0;
};

TEST_F(InstanceClaimTest, AFreeFolderIsThisProcesssUntilTheClaimEnds) {
  {
    // The new variable hides the method of the same name even in its own initializer, hence the
    // this->.
    auto claim = this->claim(true);
    EXPECT_FALSE(claim.runningUrl());
    EXPECT_FALSE(claim.problem());
    EXPECT_EQ(asked_, 0) << "no record, nobody to ask";
    EXPECT_FALSE(lockIsFree());
    // The port is reserved before publish, and the record written then names that port.
    const std::string address = claim.reserveListenAddress();
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
    EXPECT_NE(portOf(address), 0);
    ASSERT_TRUE(claim.publish());

    const auto written = parseInstanceRecord(readAll(recordFile()));
    EXPECT_EQ(written, loopbackRecord(::getpid(), portOf(address)));
    struct stat info {};
    ASSERT_EQ(::stat(recordFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(lockFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const auto& entry : fs::directory_iterator(folder())) {
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
  }
  // The claim went out of scope with the block above, and its lock with it.
  EXPECT_TRUE(lockIsFree());
  EXPECT_TRUE(fs::exists(recordFile())) << "the record stays for the next host's port";
}

// The lock's holder is the running host: a launch that takes the free lock
// hands over to nothing, whatever the record names and whoever answers on
// its port (another user may listen there once the host has ended).
TEST_F(InstanceClaimTest, HandsOverOnlyWhileAnotherProcessHoldsTheLock) {
  // The parent of this test stands in for the recorded host's process.
  const auto running = loopbackRecord(::getppid(), 40123);
  writeRecord(running);
  // The locked round goes first. Neither round publishes, so the second one meets the same record
  // and differs just in the lock.
  for (bool locked : {true, false}) {
    if (locked) holdLock();
    asked_ = 0;
    auto claim = this->claim(true);
    if (locked) {
      EXPECT_EQ(claim.runningUrl(), running.url);
      EXPECT_EQ(asked_, 1);
      releaseLock();
    } else {
      EXPECT_FALSE(claim.runningUrl());
      EXPECT_EQ(asked_, 0) << "nobody to ask";
      EXPECT_FALSE(lockIsFree());
    }
  }
}

// While a host starts or ends it holds the lock without answering; a
// program of another user's on the record's port answers as Ovela, but it is
// no host to hand over to.
TEST_F(InstanceClaimTest, AnotherUsersProgramOnTheRecordedPortIsPassedOver) {
  if (auto why = test::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  test::OtherUserServer other{
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(infoRecord().size()) + "\r\n\r\n" + infoRecord()};
  ASSERT_NE(other.port(), 0);
  // The parent is alive and is not this process, so the pid gives no reason to pass the record
  // over.
  writeRecord(loopbackRecord(::getppid(), other.port()));
  holdLock();
  // No probe is set here, so the claim uses its default one against the real listener. The short
  // wait bounds the test, since the lock is held throughout.
  ClaimSettings settings;
  settings.wait = 300ms;
  auto claim = claimInstance(folder().string(), settings);
  // The message is evaluated just when the check fails, which is when there is a URL to
  // dereference.
  EXPECT_FALSE(claim.runningUrl()) << "handed over to " << *claim.runningUrl();
}

TEST_F(InstanceClaimTest, ARecordWithoutALiveAnsweringHostIsIgnoredAndReplaced) {
  struct Case {
    std::string name;
    std::int64_t pid;
    bool answers;
    int questions;
  };
  // The lock is free in these cases, so nobody is asked whatever the pid is. What the claim still
  // uses from the record is its port.
  const Case cases[] = {
      {"process gone", endedPid(), true, 0},
      {"this process itself", ::getpid(), true, 0},
      {"live process, no Ovela on its URL", ::getppid(), false, 0},
  };
  for (const auto& c : cases) {
    const std::uint16_t port = freePort();
    writeRecord(loopbackRecord(c.pid, port));
    asked_ = 0;
    auto claim = this->claim(c.answers);
    EXPECT_FALSE(claim.runningUrl()) << c.name;
    EXPECT_EQ(asked_, c.questions) << c.name;
    EXPECT_EQ(claim.reserveListenAddress(), "127.0.0.1:" + std::to_string(port))
        << c.name << ": the record's port is taken again";
    ASSERT_TRUE(claim.publish());
    EXPECT_EQ(parseInstanceRecord(readAll(recordFile())), loopbackRecord(::getpid(), port));
  }
}

TEST_F(InstanceClaimTest, FilesThatAreNoRecordAreIgnored) {
  const fs::path elsewhere = root_ / "elsewhere";
  // A valid record, so that the link case below turns on the link and not on the text it leads to.
  writeAll(elsewhere, formatInstanceRecord(loopbackRecord(::getppid(), 40123)));
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"garbage", [&] { writeAll(recordFile(), "\x01\x02 not a record"); }},
      {"too long",
       [&] {
         // The text starts with a valid record, and a line beginning with "#" is no error in one,
         // so the length is what sets this case apart.
         writeAll(recordFile(), formatInstanceRecord(loopbackRecord(::getppid(), 40123)) +
                                    std::string(5000, '#'));
       }},
      {"a link to a record", [&] { fs::create_symlink(elsewhere, recordFile()); }},
      {"a folder", [&] { fs::create_directory(recordFile()); }},
  };
  for (const auto& c : cases) {
    // The previous case may have left a file, a link or a folder. For a link this removes the link
    // and leaves its target.
    fs::remove_all(recordFile());
    c.make();
    asked_ = 0;
    auto claim = this->claim(true);
    EXPECT_FALSE(claim.runningUrl()) << c.name;
    EXPECT_EQ(asked_, 0) << c.name;
  }
}

TEST_F(InstanceClaimTest, WaitsForTheHolderToAnswerOrToEnd) {
  // The holder is starting: its record appears and it answers.
  holdLock();
  const auto running = loopbackRecord(::getppid(), 40123);
  std::thread starting{[&] {
    // Long enough for the claim to find the lock held and no record yet, and far below its 5 s
    // limit.
    std::this_thread::sleep_for(200ms);
    writeRecord(running);
  }};
  EXPECT_EQ(claim(true).runningUrl(), running.url);
  starting.join();

  // The holder is ending: it stops answering and then drops the lock.
  std::thread ending{[&] {
    std::this_thread::sleep_for(200ms);
    releaseLock();
  }};
  {
    // The record from the first half is still there, but the probe now says no, so the claim has
    // to wait until the lock is dropped.
    auto claim = this->claim(false);
    EXPECT_FALSE(claim.runningUrl());
    ending.join();
    EXPECT_FALSE(lockIsFree()) << "the claim took the lock once it was free";
  }
}

TEST_F(InstanceClaimTest, AHolderThatNeverAnswersIsReplacedAfterTheWait) {
  holdLock();
  writeRecord(loopbackRecord(::getppid(), 40123));
  // Taken before the claim starts, so the time measured includes its whole wait.
  const auto start = std::chrono::steady_clock::now();
  auto claim = this->claim(false, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(claim.runningUrl());
  const std::uint16_t port = portOf(claim.reserveListenAddress());
  // The fixture still holds the lock at this point, and the record is written all the same.
  ASSERT_TRUE(claim.publish());
  EXPECT_EQ(parseInstanceRecord(readAll(recordFile())), loopbackRecord(::getpid(), port))
      << "later launches hand over to this process";
}

TEST_F(InstanceClaimTest, ATakenPortGivesWayToAFreeOneThatStaysReserved) {
  const std::uint16_t taken = freePort();
  const int foreign = bindLoopback(taken, false, true);
  ASSERT_GE(foreign, 0);
  // The ended process rules out a hand-over, which leaves the taken port as the one thing to deal
  // with.
  writeRecord(loopbackRecord(endedPid(), taken));
  auto claim = this->claim(true);
  const std::uint16_t port = portOf(claim.reserveListenAddress());
  EXPECT_NE(port, taken);
  EXPECT_NE(port, 0);
  EXPECT_EQ(bindLoopback(port, false, false), -1) << "nothing else binds the reserved port";
  // The second argument asks for address reuse; the attempt above on the same port went without it
  // and failed.
  const int server = bindLoopback(port, true, true);
  EXPECT_GE(server, 0) << "the host's server binds it with address reuse";
  ::close(server);
  ::close(foreign);
}

TEST_F(InstanceClaimTest, AnUnusableLockLeavesTheHostAsWithoutOne) {
  // Opening a folder for writing fails with EISDIR, for root too, which a file without permissions
  // would not ensure.
  fs::create_directory(lockFile());
  writeRecord(loopbackRecord(::getppid(), 40123));
  auto claim = this->claim(true);
  EXPECT_FALSE(claim.runningUrl());
  ASSERT_TRUE(claim.problem());
  EXPECT_EQ(claim.problem()->message,
            "instance lock: open " + lockFile().string() + ": Is a directory");
  // Port 0 leaves the choice to the system when the server binds: nothing is reserved, and the
  // recorded 40123 is not tried.
  EXPECT_EQ(claim.reserveListenAddress(), "127.0.0.1:0");
  // Publishing reports success here although it writes nothing, so a host without a usable lock
  // carries on.
  ASSERT_TRUE(claim.publish());
  EXPECT_EQ(parseInstanceRecord(readAll(recordFile())), loopbackRecord(::getppid(), 40123))
      << "the record is not this process's to write";
}

}  // namespace
}  // namespace ovela
