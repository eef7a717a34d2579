/*
 * Drives the rotator against real files in a temporary directory and checks which files are left
 * and what they hold. Time normally comes from two hand-moved clocks, so an age limit can be met
 * or passed by a single nanosecond. The clocks are static state shared by the tests, which is why
 * set-up resets them along with the directory. A test may plant files from an earlier run or
 * change the path, but must do so before it builds its rotator. The final test goes through the
 * process-wide logger instead of calling the rotator directly.
 */
#include "log/file_rotator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "log/logger.h"

namespace quellmark::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Clocks that move only when a test moves them.
struct ManualClocks {
  // Static because the rotator calls its clocks through the type and never holds a clock object.
  static inline std::chrono::steady_clock::time_point steady{};
  static inline std::chrono::system_clock::time_point wall{};

  static std::chrono::steady_clock::time_point SteadyNow() { return steady; }
  static std::chrono::system_clock::time_point WallNow() { return wall; }
};

// All 64 bits set: no byte count can be greater, so the size check never fires.
constexpr std::uint64_t kNoSizeLimit = ~std::uint64_t{0};
constexpr std::chrono::nanoseconds kWeek = 168h;

class FileRotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string, which holds the real
    // directory name afterwards.
    std::string pattern = (fs::path(testing::TempDir()) / "rotator.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "quellmark.log").string();
    ManualClocks::steady = std::chrono::steady_clock::time_point(1000h);
    ManualClocks::wall = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
  }
  void TearDown() override {
    // Runs even when a failed ASSERT ends a test early, so the logger is back to its default
    // before the directory goes.
    InitDefaultLog();
    fs::remove_all(dir_);
  }

  std::unique_ptr<BasicFileRotator<ManualClocks>> Rotator(std::uint64_t max_size,
                                                          std::chrono::nanoseconds max_age) {
    return NewFileRotator<ManualClocks>(path_, max_size, max_age);
  }

  // A file left by an earlier run, last written at `modified`.
  void Leave(const std::string& name, const std::string& content,
             std::chrono::system_clock::time_point modified = {}) {
    // The temporary stream closes at the end of this statement. The time must be set after that,
    // since a later flush would stamp the file anew.
    std::ofstream(dir_ / name) << content;
    // The clock's epoch stands for "no time given" and leaves the file with the time of the write
    // above.
    if (modified != std::chrono::system_clock::time_point{}) {
      fs::last_write_time(dir_ / name, fs::file_time_type::clock::from_sys(modified));
    }
  }

  // The log files by name, with their contents.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // A new stream for each file: inserting an empty file's buffer sets failbit, which would
      // make a shared stream drop the contents that follow.
      std::ostringstream content;
      content << std::ifstream(entry.path()).rdbuf();
      files[entry.path().filename().string()] = content.str();
    }
    return files;
  }

  fs::path dir_;
  // Read when Rotator() is called, so a test that wants another place assigns it first.
  std::string path_;
};

TEST_F(FileRotatorTest, TheLineThatCrossesTheSizeLimitEndsItsFile) {
  auto rotator = Rotator(1000, kWeek);
  // Each write is 300 bytes. Before the fourth the file holds 900, not over 1000, so "d" still
  // goes in and makes 1200; the fifth write finds 1200 and rotates first.
  const std::string line(299, 'x');
  for (char c : std::string("abcde")) ASSERT_TRUE(rotator->Write(line + c));

  const std::string full = line + 'a' + line + 'b' + line + 'c' + line + 'd';
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"quellmark.log", line + 'e'},
                                                         {"quellmark.log.1", full}}));
}

TEST_F(FileRotatorTest, SizeLimitIsStrict) {
  // The second write makes the decision, on the size the first one left: 600 > 600 is false, 601 >
  // 600 is true. An empty first write still creates the file, at size 0, which is not over a limit
  // of 0.
  const struct {
    std::uint64_t max_size;
    std::size_t first_write;
    bool rotates;
  } cases[] = {
      {600, 600, false},
      {600, 601, true},
      {0, 0, false},
      {0, 1, true},
      // Limits that a signed byte count cannot hold mean no limit, not a negative one.
      {std::uint64_t{1} << 63, 600, false},
      {kNoSizeLimit, 600, false},
  };
  for (const auto& c : cases) {
    // Takes the directory away too; making the rotator creates it again.
    fs::remove_all(dir_);
    auto rotator = Rotator(c.max_size, kWeek);
    ASSERT_TRUE(rotator->Write(std::string(c.first_write, 'x')));
    ASSERT_TRUE(rotator->Write("next"));
    EXPECT_EQ(fs::exists(path_ + ".1"), c.rotates) << c.max_size << " " << c.first_write;
  }
}

TEST_F(FileRotatorTest, KeepsFourBackupsAndDeletesTheOldest) {
  // With limit 0 every write after the first finds a non-empty file and rotates. Seven writes make
  // six rotations; the fifth deletes "1" and the sixth "2".
  auto rotator = Rotator(0, kWeek);
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(rotator->Write(std::to_string(i)));

  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"quellmark.log", "7"},
                                                         {"quellmark.log.1", "6"},
                                                         {"quellmark.log.2", "5"},
                                                         {"quellmark.log.3", "4"},
                                                         {"quellmark.log.4", "3"}}));
}

TEST_F(FileRotatorTest, GapsInTheBackupsMoveUpWithThem) {
  Leave("quellmark.log", "current");
  Leave("quellmark.log.1", "one");
  Leave("quellmark.log.3", "three");
  // "current" is 7 bytes, over the limit of 1, so the first write rotates. Backup 3 moves to 4,
  // then 1 to 2, and the gap that was at 2 ends up at 3.
  ASSERT_TRUE(Rotator(1, kWeek)->Write("new"));

  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"quellmark.log", "new"},
                                                         {"quellmark.log.1", "current"},
                                                         {"quellmark.log.2", "one"},
                                                         {"quellmark.log.4", "three"}}));
}

// A restart appends to the file it finds, which is as old as its last write.
TEST_F(FileRotatorTest, RestartCountsAgeFromTheLastModification) {
  const struct {
    std::chrono::nanoseconds since_last_write;
    bool rotates;
  } cases[] = {{kWeek - 1s, false}, {kWeek, false}, {kWeek + 1ns, true}, {8 * 24h, true}};
  // Fixed once, outside the loop, because each case moves the wall clock. It falls on a whole
  // second, so a file system with coarse timestamps keeps it exactly and the case one nanosecond
  // past the week holds.
  const auto lastWrite = ManualClocks::wall - 8 * 24h;
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    // Leave() writes before any rotator exists to make the directory, so it has to be there
    // already.
    fs::create_directory(dir_);
    Leave("quellmark.log", "old\n", lastWrite);
    ManualClocks::wall = lastWrite + c.since_last_write;
    ASSERT_TRUE(Rotator(kNoSizeLimit, kWeek)->Write("new\n"));

    const auto expected = c.rotates
                              ? std::map<std::string, std::string>{{"quellmark.log", "new\n"},
                                                                   {"quellmark.log.1", "old\n"}}
                              : std::map<std::string, std::string>{{"quellmark.log", "old\nnew\n"}};
    EXPECT_EQ(Files(), expected) << c.since_last_write.count();
  }
}

// A file this process created is timed by the monotonic clock alone: setting the wall
// clock back or forth changes nothing.
TEST_F(FileRotatorTest, OwnFilesAgeOnTheMonotonicClock) {
  // Any age above zero rotates. The steady clock stands still for the first two writes, so the age
  // is 0 and "b" joins "a", although the wall clock has jumped a week; one steady nanosecond is
  // then enough.
  auto rotator = Rotator(kNoSizeLimit, 0ns);
  ASSERT_TRUE(rotator->Write("a"));
  ManualClocks::wall += kWeek;
  ASSERT_TRUE(rotator->Write("b"));
  EXPECT_FALSE(fs::exists(path_ + ".1"));

  ManualClocks::steady += 1ns;
  ASSERT_TRUE(rotator->Write("c"));
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"quellmark.log", "c"},
                                                         {"quellmark.log.1", "ab"}}));
}

// With the real clock time always passes between creating the file and testing it.
TEST_F(FileRotatorTest, ZeroMaxAgeRotatesEvenTheFirstWrite) {
  ASSERT_TRUE(NewFileRotator(path_, kNoSizeLimit, 0ns)->Write("first"));
  // The empty backup is the file this same Write created: it was already too old when its age was
  // checked, before the line went in.
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"quellmark.log", "first"},
                                                         {"quellmark.log.1", ""}}));
}

TEST_F(FileRotatorTest, MissingDirectoryIsMadeAtOnceAndTheFileAtTheFirstWrite) {
  path_ = (dir_ / "a" / "b" / "quellmark.log").string();
  auto rotator = Rotator(kNoSizeLimit, kWeek);
  ASSERT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(rotator->Write("line\n"));
  EXPECT_TRUE(fs::exists(path_));
}

// The oldest backup cannot be deleted while it is a directory with something in it.
TEST_F(FileRotatorTest, LoggingResumesAfterAFailedRotation) {
  Leave("quellmark.log", "full");
  // A directory with an entry in it makes the removal of backup 4 fail. That is the first step of
  // the shift, so nothing has been renamed yet.
  fs::create_directories(dir_ / "quellmark.log.4" / "in the way");
  auto rotator = Rotator(1, kWeek);
  const std::string error = "remove " + path_ + ".4: Directory not empty";

  // The failed rotation has closed the file, so the second attempt opens it again, finds the same
  // 4 bytes and fails in the same way. "full" stays in place and becomes backup 1 once the
  // obstacle is gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Status written = rotator->Write("lost");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), error);
  }
  fs::remove_all(dir_ / "quellmark.log.4");
  ASSERT_TRUE(rotator->Write("kept"));
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"quellmark.log", "kept"},
                                                         {"quellmark.log.1", "full"}}));
}

// A directory that cannot be made (its parent is a plain file, which stops root too):
// every line is reported on standard error and the logger goes on, so the file
// appears as soon as it can.
TEST_F(FileRotatorTest, UnwritableDirectoryIsReportedForEveryLine) {
  // The parent exists as a plain file, so no directory is made, and looking up the path fails with
  // "Not a directory" rather than as a missing file, which would have been created.
  Leave("blocker", "");
  path_ = (dir_ / "blocker" / "quellmark.log").string();
  Init(Rotator(kNoSizeLimit, kWeek), "info");

  testing::internal::CaptureStderr();
  Infof("lost");
  Infof("lost too");
  const std::string reported = testing::internal::GetCapturedStderr();
  const std::string failure = "Failed to write to log, stat " + path_ + ": Not a directory\n";
  EXPECT_EQ(reported, failure + failure);

  fs::remove(dir_ / "blocker");
  fs::create_directory(dir_ / "blocker");
  Infof("kept");
  InitDefaultLog();
  std::ostringstream content;
  content << std::ifstream(path_).rdbuf();
  // Only the end is compared, because the line starts with the real time and the position of the
  // Infof call.
  EXPECT_TRUE(content.str().ends_with("]:  kept\n")) << content.str();
}

}  // namespace
}  // namespace quellmark::log
