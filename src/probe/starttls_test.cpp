#include "probe/starttls.h"

#include <gtest/gtest.h>

namespace quellmark::probe {
namespace {

TEST(LineMatchesTest, APatternMatchesAnyPartUnlessAnchored) {
  struct Case {
    std::string_view pattern, line;
    bool matches;
  } cases[] = {
      {"^220", "220 mx ESMTP", true},
      {"^220", " 220", false},
      {"^250(-| )STARTTLS", "250-STARTTLS", true},
      {"^250(-| )STARTTLS", "250 STARTTLS", true},
      {"^250(-| )STARTTLS", "250-8BITMIME", false},
      {"OK", "+OK POP3 ready", true},
      {"OK", "* OK IMAP4rev1", true},
      {"OK", ". OK done", true},
      {"STARTTLS", "* CAPABILITY IMAP4rev1 STARTTLS", true},
      {"^234", "220-more", false},
  };
  for (const Case& c : cases) {
    const auto got = lineMatches(c.pattern, c.line);
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.matches) << c.pattern << " on " << c.line;
  }
}

TEST(LineMatchesTest, APatternThatDoesNotCompileFails) {
  const auto got = lineMatches("^250(", "250 STARTTLS");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("error parsing regexp \"^250(\": "))
      << got.error().message();
}

}  // namespace
}  // namespace quellmark::probe
