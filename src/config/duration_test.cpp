/*
 * Checks ParseDuration against two tables, one of texts with the exact nanosecond count they give
 * and one of texts with the full error message they give. The entries cover signs, digits left out
 * on either side of the dot, both micro characters, and the two ends of the signed 64-bit range.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quellmark::config {
namespace {

TEST(ParseDurationTest, Accepted) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string_view text;
    std::int64_t nanoseconds;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"300ms", 300'000'000},
      {"1.5h", 5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"-1.5s", -1'500'000'000},
      {"+10s", 10'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1us", 1'000},
      {"1\u00b5s", 1'000},
      {"1\u03bcs", 1'000},
      {"1ns", 1},
      {"168h", 604'800'000'000'000},
      {"1.0000000000000000000001s", 1'000'000'000},  // surplus fraction digits ignored
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    const auto got = ParseDuration(c.text);
    // Fatal, because the next line reads the value, which a failed result does not have.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.nanoseconds) << c.text;
  }
}

TEST(ParseDurationTest, Rejected) {
  // The last row adds up to exactly 2^63 ns, so it passes the checks on each part and is refused
  // only as a positive total. 2562048h already fails when its number is multiplied by the unit.
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", R"(invalid duration "")"},
      {"10", R"(missing unit in duration "10")"},
      {"1.5", R"(missing unit in duration "1.5")"},
      {"1x", R"(unknown unit "x" in duration "1x")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"-", R"(invalid duration "-")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
      {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
  };
  for (const Case& c : cases) {
    const auto got = ParseDuration(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quellmark::config
