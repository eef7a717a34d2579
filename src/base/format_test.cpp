/*
 * Pins down the exact output of the formatter and of the two escaping functions behind it. Tables
 * pair an input with its expected text, and a failing row prints its input. The last test checks
 * both the text and the returned flag of the escaping variant.
 */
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
  // The explicit length makes the view exactly two bytes, and the leading zero of 01 must be kept.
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

TEST(ControlsEscapedTest, EscapesControlCharactersAlone) {
  using namespace std::string_view_literals;
  // The row with an embedded NUL needs the sv suffix: a view made from a plain literal would end
  // at the NUL.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain text, \"quotes\" and \\ stay", R"(plain text, "quotes" and \ stay)"},
      {"two\nlines\r\n", R"(two\nlines\r\n)"},
      {"tab\there", R"(tab\there)"},
      {"\x1b[31mred\x7f\0"sv, R"(\x1b[31mred\x7f\x00)"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // anything else stays, valid or not
  };
  for (const Case& c : cases) {
    std::string out;
    AppendControlsEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Arguments are escaped, the format's own text is not.
TEST(SprintfTest, EscapedArguments) {
  std::string out;
  // A named variable, because FormatArg only refers to the message and a temporary would be gone
  // before the call below.
  const Error error("a\rb");
  const FormatArg args[] = {std::string_view("x\n[ERROR] forged"), error, 7,
                            std::string_view("a\nb"), std::string_view("a\nb")};
  EXPECT_TRUE(AppendFormatEscaped(out, "%s %v %d %q %x\n", args));
  // The arguments' line feeds come out as a backslash and n under %s and %q, and as 0a under %x,
  // while the format's own final line feed stays raw.
  EXPECT_EQ(out, R"(x\n[ERROR] forged a\rb 7 "a\nb" 610a62)" "\n");
  // The function appends, so the first result has to go before the second check.
  out.clear();
  const FormatArg plain[] = {std::string_view("quellmark")};
  // Nothing needed escaping, so the flag is false although the format itself holds a line feed.
  EXPECT_FALSE(AppendFormatEscaped(out, "%s version\n", plain));
  EXPECT_EQ(out, "quellmark version\n");
}

}  // namespace
}  // namespace quellmark
