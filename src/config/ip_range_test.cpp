/*
 * Runs tables of written addresses and ranges through ParseIPRange, ParseIPAddress, IPRangeText
 * and InRange. Accepted ranges are checked by printing them back, so a failure there can lie in
 * the reader or in the printer. Refused ones are checked by their exact error text. The membership
 * table builds its ranges and addresses with the same two parsers, so its results depend on the
 * parsing that the first two tests cover.
 */
#include "config/ip_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmark::config {
namespace {

// Each entry as written, and the range it reads as: IPv4 counted in its own 32 bits
// whichever way it is written, a mapped range wider than the mapped block as IPv6.
TEST(ParseIPRangeTest, ReadsBothFamiliesInTheirOwnBits) {
  struct Case {
    std::string_view text;
    std::string_view range;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1/32"},
      {"127.0.0.0/8", "127.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits beyond the prefix are not looked at
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.0.0/032", "192.168.0.0/32"},
      {"::1", "::1/128"},
      {"fe80::/10", "fe80::/10"},
      {"::/0", "::/0"},
      {"::ffff:169.254.169.254", "169.254.169.254/32"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:0:0/96", "0.0.0.0/0"},
      {"::ffff:0:0/95", "::ffff:0.0.0.0/95"},
  };
  for (const Case& c : cases) {
    const auto range = ParseIPRange(c.text);
    // Fatal, because the next line dereferences the result; the first entry that fails to read
    // ends the whole test.
    ASSERT_TRUE(range) << c.text << ": " << range.error().message();
    EXPECT_EQ(IPRangeText(*range), c.range) << c.text;
  }
}

TEST(ParseIPRangeTest, RefusesWhatIsNoAddressOrRange) {
  // The prefix error quotes everything after the first slash, as "8/8" shows. Leading zeros are
  // taken in "/032" above but refused in "/0008", although its value would fit.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "not an IP address or CIDR range"},
      {"localhost", "not an IP address or CIDR range"},
      {"metadata.internal/32", "not an IP address or CIDR range"},
      {"[::1]", "not an IP address or CIDR range"},
      {"fe80::1%lo", "not an IP address or CIDR range"},
      {"127.1", "not an IP address or CIDR range"},
      {"010.0.0.1", "not an IP address or CIDR range"},
      {" 10.0.0.1", "not an IP address or CIDR range"},
      {"10.0.0.0/33", "invalid prefix length \"33\""},
      {"::/129", "invalid prefix length \"129\""},
      {"::ffff:0:0/129", "invalid prefix length \"129\""},
      {"10.0.0.0/", "invalid prefix length \"\""},
      {"10.0.0.0/-1", "invalid prefix length \"-1\""},
      {"10.0.0.0/+8", "invalid prefix length \"+8\""},
      {"10.0.0.0/8/8", "invalid prefix length \"8/8\""},
      {"10.0.0.0/0008", "invalid prefix length \"0008\""},
  };
  for (const Case& c : cases) {
    const auto range = ParseIPRange(c.text);
    // The range in the message is printed only when the check fails, which is when there is one to
    // print.
    ASSERT_FALSE(range) << c.text << " read as " << IPRangeText(*range);
    EXPECT_EQ(range.error().message(), c.error) << c.text;
  }
}

TEST(InRangeTest, MatchesAddressesOfTheRangesFamilyOnly) {
  // The two helpers return a value, so they can't use the fatal ASSERT macros. A text that fails
  // to read is reported and replaced by a default object, and the test goes on.
  const auto range = [](std::string_view text) {
    auto read = ParseIPRange(text);
    EXPECT_TRUE(read) << text;
    return read.value_or(IPRange{});
  };
  const auto address = [](const std::string& text) {
    auto read = ParseIPAddress(text);
    EXPECT_TRUE(read) << text;
    return read.value_or(IPAddress{});
  };
  struct Case {
    std::string_view range;
    std::string address;
    bool in;
  } cases[] = {
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "127.255.255.255", true},
      {"127.0.0.0/8", "128.0.0.0", false},
      {"127.0.0.0/8", "126.255.255.255", false},
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // a mapped address is IPv4
      {"127.0.0.0/8", "::ffff:7f00:2", true},
      {"127.0.0.0/8", "::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"::1", "::2", false},
      {"172.16.0.0/12", "172.31.255.255", true},  // the prefix's last bit inside a byte
      {"172.16.0.0/12", "172.32.0.0", false},
      {"172.16.0.0/12", "172.15.255.255", false},
      {"169.254.169.254", "169.254.169.254", true},
      {"169.254.169.254", "169.254.169.253", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "127.0.0.1", false},         // an IPv6 range holds no IPv4 address ...
      {"::/0", "::ffff:127.0.0.1", false},  // ... written either way
      {"::ffff:0:0/95", "::ffff:127.0.0.1", false},
      {"::ffff:0:0/96", "127.0.0.1", true},
      {"::ffff:127.0.0.0/104", "127.9.9.9", true},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fc00::/7", "fd12:3456::1", true},
      {"fc00::/7", "fe00::1", false},
      {"2001:db8::/128", "2001:db8::", true},
      {"2001:db8::/128", "2001:db8::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InRange(range(c.range), address(c.address)), c.in) << c.address << " in " << c.range;
  }
  // One range of each family, so that a match can come from either place in the list; an empty
  // list holds no address.
  const std::vector<IPRange> ranges = {range("10.0.0.0/8"), range("::1")};
  EXPECT_TRUE(InAnyRange(ranges, address("::1")));
  EXPECT_TRUE(InAnyRange(ranges, address("10.9.8.7")));
  EXPECT_FALSE(InAnyRange(ranges, address("127.0.0.1")));
  EXPECT_FALSE(InAnyRange({}, address("127.0.0.1")));
}

}  // namespace
}  // namespace quellmark::config
