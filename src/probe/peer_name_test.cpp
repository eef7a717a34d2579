/*
 * Feeds server names to ParsePeerName and checks all three ways it can sort them: an address fills
 * only IP, an address with a zone only Host, and any other name both SNI and Host.
 */
#include "probe/peer_name.h"

#include <gtest/gtest.h>

namespace quellmark::probe {
namespace {

// The address keeps the text it was given, less its brackets: the IPv4-mapped form is not turned
// into plain IPv4.
TEST(ParsePeerNameTest, IPAddressesAreCheckedAsAddressesAndNeverSent) {
  struct Case {
    std::string_view server_name, ip;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
  };
  for (const Case& c : cases) {
    const PeerName got = ParsePeerName(c.server_name);
    EXPECT_EQ(got.SNI, "") << c.server_name;
    EXPECT_EQ(got.Host, "") << c.server_name;
    EXPECT_EQ(got.IP, c.ip) << c.server_name;
  }
}

// Brackets are looked through to recognise the address but stay in Host, which is taken from the
// name as given.
TEST(ParsePeerNameTest, AnAddressWithAZoneIsNotSentAndIsCheckedAsTheNameItIs) {
  struct Case {
    std::string_view server_name, host;
  } cases[] = {
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::1%lo", "::1%lo"},
      {"[fe80::1%eth0]", "[fe80::1%eth0]"},
      {"192.0.2.7%eth0", "192.0.2.7%eth0"},
  };
  for (const Case& c : cases) {
    const PeerName got = ParsePeerName(c.server_name);
    EXPECT_EQ(got.SNI, "") << c.server_name;
    EXPECT_EQ(got.Host, c.host) << c.server_name;
    EXPECT_EQ(got.IP, "") << c.server_name;
  }
}

// Dots are removed only after the address check, so "192.0.2.7." has already failed as an address
// and is not tried again. Brackets around something that is no address stay too.
TEST(ParsePeerNameTest, NamesAreSentAndCheckedWithoutTrailingDots) {
  struct Case {
    std::string_view server_name, name;
  } cases[] = {
      {"mx.example", "mx.example"},
      {"mx.example.", "mx.example"},
      {"mx.example..", "mx.example"},
      {"localhost", "localhost"},
      {"192.0.2.7.", "192.0.2.7"},  // not an address with the dot, so a name
      {"%eth0", "%eth0"},           // a zone alone is no address
      {"[mx.example]", "[mx.example]"},
  };
  for (const Case& c : cases) {
    const PeerName got = ParsePeerName(c.server_name);
    EXPECT_EQ(got.SNI, c.name) << c.server_name;
    EXPECT_EQ(got.Host, c.name) << c.server_name;
    EXPECT_EQ(got.IP, "") << c.server_name;
  }
}

TEST(ParsePeerNameTest, AnEmptyNameIsNeitherSentNorChecked) {
  const PeerName got = ParsePeerName("");
  EXPECT_EQ(got.SNI, "");
  EXPECT_EQ(got.Host, "");
  EXPECT_EQ(got.IP, "");
  // A name of dots alone loses them all and ends up empty, so no SNI is sent.
  EXPECT_EQ(ParsePeerName("...").SNI, "");
}

}  // namespace
}  // namespace quellmark::probe
