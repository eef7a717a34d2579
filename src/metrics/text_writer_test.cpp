/*
 * Compares the text writer's output with exact expected strings: headers, labels and escapes
 * first, then appending to a string that already holds text, then a table of values, each written
 * as the one unlabelled sample of a family.
 */
#include "metrics/text_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quellmark::metrics {
namespace {

std::string writeText(const std::vector<MetricFamily>& families) {
  std::string out;
  AppendText(out, families);
  return out;
}

TEST(TextWriterTest, WritesHelpTypeAndSamplesWithEscapes) {
  // The help text and the first ou value have a character to escape within their first eight
  // bytes, which stops the word scan; x\y is too short for that scan.
  const std::vector<MetricFamily> families{
      {"a_first", "plain", {{{}, 2}}},
      {"b_second",
       "back\\slash and\nline \"quoted\"",
       {{{{"cn", "x\\y"}, {"ou", "say \"hi\"\nbye"}}, 0.5}, {{{"cn", ""}, {"ou", ""}}, 3}}},
  };
  EXPECT_EQ(writeText(families),
            "# HELP a_first plain\n"
            "# TYPE a_first gauge\n"
            "a_first 2\n"
            "# HELP b_second back\\\\slash and\\nline \"quoted\"\n"
            "# TYPE b_second gauge\n"
            "b_second{cn=\"x\\\\y\",ou=\"say \\\"hi\\\"\\nbye\"} 0.5\n"
            "b_second{cn=\"\",ou=\"\"} 3\n");
}

TEST(TextWriterTest, AppendsToWhatIsThere) {
  std::string out = "kept\n";
  // A family without samples still gets both header lines, and an empty help leaves the space
  // after the name.
  AppendText(out, std::vector<MetricFamily>{{"g", "", {}}});
  EXPECT_EQ(out, "kept\n# HELP g \n# TYPE g gauge\n");
}

TEST(TextWriterTest, SampleValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The form changes at 999999 (exponent 5, plain) to 1e6 (exponent 6), and at 0.0001 (-4, plain)
  // to 0.00001 (-5).
  struct Case {
    double value;
    std::string_view want;
  } cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {-62135596800, "-6.21355968e+10"},
      {9219, "9219"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00012345, "0.00012345"},
      {123456.5, "123456.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1720000000, "1.72e+09"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    const std::string out = writeText({{"g", "", {{{}, c.value}}}});
    // The header lines hold "g " too; its last occurrence starts the sample line.
    EXPECT_EQ(out.substr(out.rfind("g ") + 2), std::string(c.want) + "\n") << c.want;
  }
}

}  // namespace
}  // namespace quellmark::metrics
