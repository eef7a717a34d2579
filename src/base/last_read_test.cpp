/*
 * Checks when a recorded read of some files still holds and when it must be repeated. The looks
 * are built by hand with chosen times, so no test has to wait. The fixture plays the caller: it
 * asks Holds first, and records and counts a read only when the answer is no.
 */
#include "base/last_read.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quellmark {
namespace {

using std::chrono::milliseconds;

// Both times are the same whole second, so a case can change the inode, the size or the time
// alone.
FileVersion versionOf(ino_t inode, off_t size, std::time_t modified) {
  return FileVersion{1, inode, size, {modified, 0}, {modified, 0}};
}

const std::time_t kNow = std::time(nullptr);
const FileVersion kFuture = versionOf(7, 100, kNow + 86400);  // dated a day ahead

// Looks at the files `after` the first one, and reads them when the last read no
// longer holds, as the callers do; counts the reads.
class LastReadTest : public testing::Test {
 protected:
  bool Read(const FileVersions& versions, milliseconds after, bool settled = false) {
    const FileLook look{versions, start_ + after, settled};
    if (last_.Holds(look)) return false;
    last_.Record(look);
    ++reads_;
    return true;
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  LastRead last_;
  int reads_ = 0;
};

TEST_F(LastReadTest, ASettledVersionIsReadOnce) {
  EXPECT_TRUE(Read({kFuture}, milliseconds(0), /*settled=*/true));
  // This look is not settled, yet the read holds: trust was gained when the version was recorded,
  // and Holds does not ask for the look's own flag.
  EXPECT_FALSE(Read({kFuture}, milliseconds(1)));
  EXPECT_FALSE(Read({kFuture}, milliseconds(86'400'000)));
}

TEST_F(LastReadTest, AnUnsettledVersionIsReadOnceMoreASecondAfterItWasFirstSeen) {
  // A connection every 10 ms for a minute: two reads, not 6,000.
  for (int i = 0; i < 6000; ++i) Read({kFuture}, milliseconds(10 * i));
  // The reads come at 0 ms and at 1,000 ms (i = 100). The second finds the version a full second
  // old and so trusts it, which lets the other looks hold.
  EXPECT_EQ(reads_, 2);
  // The second read came once the second was up, and no later.
  LastRead again;
  const auto at = [this](int ms) { return FileLook{{kFuture}, start_ + milliseconds(ms), false}; };
  again.Record(at(0));
  EXPECT_TRUE(again.Holds(at(999)));
  EXPECT_FALSE(again.Holds(at(1000)));
}

TEST_F(LastReadTest, AnotherVersionIsReadAtOnceSettledOrNot) {
  struct Case {
    const char* name;
    FileVersion changed;
  };
  const Case cases[] = {
      {"renamed into place", versionOf(8, 100, kNow + 86400)},
      {"rewritten to another size", versionOf(7, 101, kNow + 86400)},
      {"rewritten in another tick", versionOf(7, 100, kNow + 86401)},
  };
  for (const Case& c : cases) {
    LastRead last;
    const FileLook first{{kFuture}, start_, true};
    last.Record(first);
    EXPECT_FALSE(last.Holds({{c.changed}, start_ + milliseconds(1), false})) << c.name;
    // The lists are compared whole, so one more file makes another version even in a settled look
    // at the same moment.
    EXPECT_FALSE(last.Holds({{kFuture, c.changed}, start_, true})) << c.name;
    EXPECT_TRUE(last.Holds(first)) << c.name;
  }
}

TEST_F(LastReadTest, AFileThatGoesAndComesBackIsAnotherVersion) {
  EXPECT_TRUE(Read({kFuture}, milliseconds(0), true));
  EXPECT_TRUE(Read({std::nullopt}, milliseconds(1), true));
  // Absence is recorded like a version, so a file that stays away is not read again.
  EXPECT_FALSE(Read({std::nullopt}, milliseconds(2)));
  EXPECT_TRUE(Read({kFuture}, milliseconds(3), true));
  last_.Forget();
  EXPECT_TRUE(Read({kFuture}, milliseconds(4), true));
}

TEST(LookAtTest, SettledWhenEveryFileThereWasLeftAloneForASecond) {
  const FileVersion old_file = versionOf(1, 1, kNow - 60);
  const FileVersion fresh = versionOf(2, 1, kNow);
  // A missing file counts as settled and does not hold back the others.
  EXPECT_TRUE(LookAt({old_file, std::nullopt}).settled);
  EXPECT_FALSE(LookAt({old_file, fresh}).settled);
  EXPECT_FALSE(LookAt({kFuture}).settled);
}

}  // namespace
}  // namespace quellmark
