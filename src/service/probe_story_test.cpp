/*
 * Feeds StoryAnswer a table of limits and stories and compares the whole text that Take returns,
 * closing note included.
 */
#include "service/probe_story.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmark::service {
namespace {

TEST(StoryAnswerTest, KeepsWholeLinesUpToItsLimitAndSaysWhatItLeftOut) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::vector<std::string> stories;
    std::string answer;
  };
  // With limit 10, "one\ntwo\n" and the separator take 9 bytes, and "three\n" would make 15, so
  // its 6 bytes are left out. In the last case the 21-byte line, the separator and "a\n" add up to
  // 24 bytes in 3 lines.
  const std::vector<Case> cases = {
      {"stories that fit", 64, {"one\ntwo\n", "three\n"}, "one\ntwo\n\nthree\n"},
      {"exactly the limit", 15, {"one\ntwo\n", "three\n"}, "one\ntwo\n\nthree\n"},
      {"a story beyond it",
       10,
       {"one\ntwo\n", "three\n"},
       "one\ntwo\n\n1 more line (6 more bytes) of this answer was not kept\n"},
      {"a line cut off at the end", 10, {"one\ntwo\nthree"},
       "one\ntwo\n1 more line (5 more bytes) of this answer was not kept\n"},
      // Once a line is left out, shorter ones after it are too: what is kept is the
      // answer's beginning, whole.
      {"a long line, then short ones",
       8,
       {"one\n" + std::string(20, 'x') + "\n", "a\n"},
       "one\n3 more lines (24 more bytes) of this answer were not kept\n"},
  };
  for (const Case& c : cases) {
    StoryAnswer answer(c.limit);
    for (const std::string& story : c.stories) answer.Add(story);
    EXPECT_EQ(answer.Take(), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace quellmark::service
