/*
 * Checks TimeoutFromScrapeHeader by two tables, one of headers that give a timeout and one of
 * headers that fail, with the exact error text.
 */
#include "service/scrape_timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace quellmark::service {
namespace {

using std::chrono::nanoseconds;

TEST(ScrapeTimeoutTest, HeaderValues) {
  constexpr auto kMax = std::numeric_limits<nanoseconds::rep>::max();
  constexpr auto kMin = std::numeric_limits<nanoseconds::rep>::min();
  struct Case {
    std::string_view header;
    nanoseconds timeout;
  };
  // The last header is 2^63 - 1 nanoseconds, which a double cannot hold: the product rounds to
  // 2^63 and is clamped to the maximum.
  const Case cases[] = {
      {"", std::chrono::seconds(10)},
      {"0", std::chrono::seconds(10)},
      {"-0.0", std::chrono::seconds(10)},
      {"2.5", std::chrono::milliseconds(2500)},
      {"+1e1", std::chrono::seconds(10)},
      {"0x1p-1", std::chrono::milliseconds(500)},
      {"1e-10", nanoseconds(0)},             // truncated toward zero
      {"-1.9e-9", nanoseconds(-1)},          // likewise below zero
      {"1e-400", std::chrono::seconds(10)},  // underflows to zero
      {"1e10", nanoseconds(kMax)},           // clamped
      {"-Inf", nanoseconds(kMin)},
      {"NaN", nanoseconds(0)},
      {"9223372036.854775807", nanoseconds(kMax)},
  };
  for (const Case& c : cases) {
    const auto timeout = TimeoutFromScrapeHeader(c.header);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(timeout) << c.header << ": " << timeout.error().message();
    EXPECT_EQ(*timeout, c.timeout) << c.header;
  }
}

TEST(ScrapeTimeoutTest, ParseErrors) {
  struct Case {
    std::string_view header;
    std::string_view message;
  };
  // " 1" fails because from_chars skips no blanks, "1s" because parsing stops before the end,
  // "+-1" because only one sign is removed, and "0x1" for want of an exponent. "1e400" is well
  // formed but becomes infinite, hence the other message.
  const Case cases[] = {
      {"abc", R"(parsing "abc": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1s", R"(parsing "1s": invalid syntax)"},
      {"+-1", R"(parsing "+-1": invalid syntax)"},
      {"0x1", R"(parsing "0x1": invalid syntax)"},
      {"1e400", R"(parsing "1e400": value out of range)"},
      {"-1e400", R"(parsing "-1e400": value out of range)"},
  };
  for (const Case& c : cases) {
    const auto timeout = TimeoutFromScrapeHeader(c.header);
    ASSERT_FALSE(timeout) << c.header;
    EXPECT_EQ(timeout.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quellmark::service
