/*
 * Checks how targets are split into host and port, and joined again, with tables of literal
 * inputs. Accepted targets are compared part by part, rejected ones by the whole error message,
 * since both the quoting and the choice of reason matter. Control characters have a table of their
 * own because their message has another form.
 */
#include "probe/host_port.h"

#include <gtest/gtest.h>

namespace quellmark::probe {
namespace {

TEST(SplitHostPortTest, Accepted) {
  struct Case {
    std::string_view target, host, port;
  } cases[] = {
      {"example.org:443", "example.org", "443"},
      {"192.0.2.7:993", "192.0.2.7", "993"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[fe80::1%eth0]:25", "fe80::1%eth0", "25"},
      {"mailhost:", "mailhost", ""},  // the port is not examined
      {"host:smtp", "host", "smtp"},
      {":443", "", "443"},
      {"[]:1", "", "1"},
      {"[host]:1", "host", "1"},
  };
  for (const Case& c : cases) {
    const auto got = SplitHostPort(c.target);
    ASSERT_TRUE(got) << c.target << ": " << got.error().message();
    EXPECT_EQ(got->Host, c.host) << c.target;
    EXPECT_EQ(got->Port, c.port) << c.target;
  }
}

// The reason depends on what follows the closing bracket when that is not the last colon: in
// "[::1]:443:1" it is a colon, so there are too many; in "[::1]x:443" it is an "x", so the port
// counts as missing.
TEST(SplitHostPortTest, RejectedWithTheTargetAndTheReason) {
  struct Case {
    std::string_view target, reason;
  } cases[] = {
      {"mailhost", "missing port in address"},       {"", "missing port in address"},
      {"a:b:443", "too many colons in address"},     {"2001:db8::1", "too many colons in address"},
      {"[2001:db8::1", "missing ']' in address"},    {"[2001:db8::1]", "missing port in address"},
      {"[::1]:443:1", "too many colons in address"}, {"[::1]x:443", "missing port in address"},
      {"a[b:443", "unexpected '[' in address"},      {"[a[b]:443", "unexpected '[' in address"},
      {"a]b:443", "unexpected ']' in address"},      {"[ab]:44]3", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    const auto got = SplitHostPort(c.target);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().message(),
              "address " + std::string(c.target) + ": " + std::string(c.reason))
        << c.target;
  }
}

TEST(SplitHostPortTest, AControlCharacterAnywhereFailsWithTheTargetQuoted) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after a NUL: as a plain literal, "localhost:443\0junk" would end
  // at 443 and be accepted. The literal with \x7f is split because the escape would otherwise take
  // in the digit 3.
  struct Case {
    std::string_view target, error;
  } cases[] = {
      {"localhost:443\0junk"sv,
       R"(address "localhost:443\x00junk": invalid control character in address)"},
      {"127.0.0.1\0.evil.test:443"sv,
       R"(address "127.0.0.1\x00.evil.test:443": invalid control character in address)"},
      {"[::1\0]:443"sv, R"(address "[::1\x00]:443": invalid control character in address)"},
      {"x\n[ERROR] forged:1",
       R"(address "x\n[ERROR] forged:1": invalid control character in address)"},
      {"host:44\x7f"
       "3",
       R"(address "host:44\x7f3": invalid control character in address)"},
  };
  for (const Case& c : cases) {
    const auto got = SplitHostPort(c.target);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Without the brackets the second result would be "2001:db8::1:443", which SplitHostPort rejects
// for its colons.
TEST(JoinHostPortTest, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("192.0.2.7", "993"), "192.0.2.7:993");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace quellmark::probe
