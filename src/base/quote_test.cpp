/*
 * Checks UTF-8 validation against a table of texts and their expected verdicts.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quellmark {
namespace {

TEST(IsValidUTF8Test, AcceptsWellFormedTextAndRejectsEveryMalformedSequence) {
  using namespace std::string_view_literals;
  // The sv literals carry their length, so the text that begins with a NUL is not cut to an empty
  // one. The long ASCII run takes the check through its eight-byte steps before it meets the stray
  // byte.
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {""sv, true},
      {"serial 1234, CN=example.org"sv, true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92 after"sv, true},
      {"\0nul is a character"sv, true},
      {"\xff"sv, false},
      {"a long ASCII run before one stray continuation byte \x80"sv, false},
      {"cut short \xc3"sv, false},
      {"\xe2\x82 cut in the middle"sv, false},
      {"overlong \xc0\xaf"sv, false},
      {"surrogate \xed\xa0\x80"sv, false},
      {"beyond U+10FFFF \xf4\x90\x80\x80"sv, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace quellmark
