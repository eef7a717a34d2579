#include "base/format.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace quellmark {
namespace {

TEST(SprintfTest, Verbs) {
  EXPECT_EQ(Sprintf("%s version: %s\n", "quellmark", std::string("1.0.0")),
            "quellmark version: 1.0.0\n");
  EXPECT_EQ(Sprintf("%v and %d%%", Error("boom"), -42), "boom and -42%");
  EXPECT_EQ(Sprintf("%q", "a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Sprintf("%x", std::string_view("\x01\xab", 2)), "01ab");
  EXPECT_EQ(Sprintf("%v %v", true, 1.5), "true 1.5");
  EXPECT_EQ(Sprintf("%s %s", "only"), "only %!s(MISSING)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

TEST(QuotedTest, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {"\x7f\x01", R"("\x7f\x01")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // printable non-ASCII stays
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is escaped
      {"bad\xff", R"("bad\xff")"},            // invalid UTF-8 byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quellmark
