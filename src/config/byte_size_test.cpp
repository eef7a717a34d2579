/*
 * Two tables pin down ParseByteSize: accepted texts with their exact byte counts, and rejected
 * texts with the complete error message, so rewording an error in the parser breaks these tests
 * too.
 */
#include "config/byte_size.h"

#include <gtest/gtest.h>

namespace quellmark::config {
namespace {

TEST(ParseByteSizeTest, Accepted) {
  struct Case {
    std::string_view text;
    std::uint64_t bytes;
  } cases[] = {
      {"10MB", 10'000'000},
      {"10mb", 10'000'000},
      {"10 MB", 10'000'000},
      {"10MiB", 10'485'760},
      {"1.5k", 1'500},
      {"1,000kb", 1'000'000},
      {"512", 512},
      {"512b", 512},
      {"0.5", 0},
      {"1.9b", 1},  // truncated
      {"18446744073709551615", 18446744073709551615u},
      {"15EB", 15'000'000'000'000'000'000u},
  };
  for (const Case& c : cases) {
    // A fatal assertion, because `*got` may not be read when parsing failed.
    const auto got = ParseByteSize(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

// The number is the leading run of number characters, so both "ten" and the leading blank of " 2
// GiB" leave it empty. Unknown units are reported in lower case. 16EiB is exactly 2^64, the first
// size that no longer fits.
TEST(ParseByteSizeTest, Rejected) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", R"(invalid number "" in size "")"},
      {"ten", R"(invalid number "" in size "ten")"},
      {"1.2.3MB", R"(invalid number "1.2.3" in size "1.2.3MB")"},
      {".", R"(invalid number "." in size ".")"},
      {" 2 GiB", R"(invalid number "" in size " 2 GiB")"},
      {"10 bytes", "unhandled size name: bytes"},
      {"10XB", "unhandled size name: xb"},
      {"16EiB", "too large: 16EiB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"18446744073709551615.0", "too large: 18446744073709551615.0"},
      {"99999999999999999999999999kb", "too large: 99999999999999999999999999kb"},
  };
  for (const Case& c : cases) {
    const auto got = ParseByteSize(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quellmark::config
