/*
 * Tests the allow list at two levels: pattern parsing and matching through New, ProbeDestinationOf
 * and Allows, and the HTTP answers that AdmitProbeTarget gives. The tables pair each input with
 * its expected verdict or its exact error text, so a change to the order of checks in parse can
 * show up here as a different message.
 */
#include "service/probe_allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmark::service {
namespace {

constexpr bool kTCP = true;
constexpr bool kHTTPS = false;

TEST(ProbeAllowListTest, MatchesTargetsAsTheProbersReadThem) {
  // The list mixes every kind of host a pattern can have with fixed and open ports.
  // "Upper.Example.NET.:*" is stored as upper.example.net, so a target in lower case without the
  // dot must match it.
  const std::vector<std::string> patterns = {
      "mail.example.com:25", "*.example.org:443", "10.0.0.0/8:*",         "192.0.2.7:8443",
      "[2001:db8::/32]:443", "[::1]:9000",        "Upper.Example.NET.:*", "localhost:5432",
  };
  const auto list = ProbeAllowList::New(patterns);
  ASSERT_TRUE(list) << list.error().message();

  struct Case {
    std::string_view name;
    bool tcp;
    std::string_view target;
    bool allowed;
  } cases[] = {
      {"exact name and port", kTCP, "mail.example.com:25", true},
      {"exact name, other port", kTCP, "mail.example.com:587", false},
      {"name case and final dot ignored", kTCP, "MAIL.Example.com.:25", true},
      {"a name below an exact one", kTCP, "x.mail.example.com:25", false},
      {"wildcard, one label", kTCP, "www.example.org:443", true},
      {"wildcard, several labels", kTCP, "a.b.c.example.org:443", true},
      {"wildcard needs a label", kTCP, "example.org:443", false},
      {"wildcard is not a suffix of a label", kTCP, "badexample.org:443", false},
      {"range, any port", kTCP, "10.200.3.4:22", true},
      {"outside the range", kTCP, "11.0.0.1:22", false},
      {"IPv4-mapped IPv6 in an IPv4 range", kTCP, "[::ffff:10.1.2.3]:22", true},
      {"single address", kTCP, "192.0.2.7:8443", true},
      {"single address, other port", kTCP, "192.0.2.7:443", false},
      {"IPv6 range", kTCP, "[2001:db8:1::5]:443", true},
      {"IPv6 address", kTCP, "[::1]:9000", true},
      {"IPv6 address, other port", kTCP, "[::1]:9001", false},
      {"a name is not resolved for a range", kTCP, "ten.example.net:22", false},
      {"an address does not match a name", kTCP, "127.0.0.1:5432", false},
      {"pattern's own case and dot", kTCP, "upper.example.net:1", true},
      {"port by service name passes only *", kTCP, "mail.example.com:smtp", false},
      {"port by service name and *", kTCP, "10.0.0.1:ssh", true},
      {"leading zeros in a port", kTCP, "mail.example.com:025", true},
      {"no port", kTCP, "mail.example.com", false},
      {"not a host name", kTCP, "mail example.com:25", false},
      {"empty host", kTCP, ":25", false},
      {"https: 443 by default", kHTTPS, "www.example.org/metrics", true},
      {"https: port named", kHTTPS, "www.example.org:8443/", false},
      {"https: address and port", kHTTPS, "192.0.2.7:8443/x?y=1", true},
      {"https: user information is not the host", kHTTPS, "mail.example.com:25@evil.test/", false},
      {"https: user information before an allowed host", kHTTPS, "u:p@www.example.org/", true},
      {"https: bad port", kHTTPS, "www.example.org:x/", false},
  };
  for (const Case& c : cases) {
    const auto destination = ProbeDestinationOf(c.tcp, c.target);
    // A target from which no host and port can be read counts as refused, just as AdmitProbeTarget
    // treats it.
    const bool allowed = destination && list->Allows(*destination);
    EXPECT_EQ(allowed, c.allowed) << c.name << ": " << c.target;
  }
}

TEST(ProbeAllowListTest, EmptyListAllowsNothing) {
  const auto list = ProbeAllowList::New({});
  // An empty list is valid rather than an error; Allows then finds no pattern that matches,
  // whatever the destination.
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->Allows({"localhost", "443"}));
}

TEST(ProbeAllowListTest, RefusesBrokenPatterns) {
  struct Case {
    std::string pattern;
    std::string_view want;
  } cases[] = {
      {"example.com", "pattern \"example.com\": missing port"},
      {"[::1]", "pattern \"[::1]\": missing port"},
      {"example.com:", "pattern \"example.com:\": the port must be a number up to 65535 or \"*\""},
      {"example.com:65536",
       "pattern \"example.com:65536\": the port must be a number up to 65535 or \"*\""},
      {"example.com:https",
       "pattern \"example.com:https\": the port must be a number up to 65535 or \"*\""},
      {"::1:443", "pattern \"::1:443\": an IPv6 address must stand in brackets"},
      {"[10.0.0.1]:443", "pattern \"[10.0.0.1]:443\": only an IPv6 address stands in brackets"},
      {"[example.com]:443", "pattern \"[example.com]:443\": invalid IP address"},
      {"10.0.0.0/33:*", "pattern \"10.0.0.0/33:*\": invalid prefix length \"33\""},
      {"[2001:db8::/129]:*", "pattern \"[2001:db8::/129]:*\": invalid prefix length \"129\""},
      {"10.0.0.0/:*", "pattern \"10.0.0.0/:*\": invalid prefix length \"\""},
      {"example.com/8:*", "pattern \"example.com/8:*\": invalid IP address"},
      {"*:443", "pattern \"*:443\": invalid host name"},
      {"a.*.example.com:443", "pattern \"a.*.example.com:443\": invalid host name"},
      {"*.:443", "pattern \"*.:443\": invalid host name"},
      {"exa mple.com:443", "pattern \"exa mple.com:443\": invalid host name"},
      {":443", "pattern \":443\": invalid host name"},
  };
  for (const Case& c : cases) {
    // Each pattern is alone in its list, so the error can only be about that one.
    const auto list = ProbeAllowList::New({{c.pattern}});
    ASSERT_FALSE(list) << c.pattern;
    EXPECT_EQ(list.error().message(), c.want) << c.pattern;
  }
}

// Only a list that is there checks anything; a broken one refuses every request.
TEST(AdmitProbeTargetTest, AnswersRefusals) {
  config::SSLConfig ssl;
  http::Response open;
  // With the setting absent the function returns before it reads the target or touches the
  // response, so 200 is simply the status a new Response starts with.
  EXPECT_TRUE(AdmitProbeTarget(ssl, kTCP, "anything:1", open));
  EXPECT_EQ(open.status, 200u);

  // From here on the setting is present, so each target has to match a pattern.
  ssl.ProbeAllowedTargets = {"localhost:*"};
  http::Response allowed;
  EXPECT_TRUE(AdmitProbeTarget(ssl, kTCP, "localhost:443", allowed));
  http::Response refused;
  EXPECT_FALSE(AdmitProbeTarget(ssl, kHTTPS, "192.0.2.1/", refused));
  EXPECT_EQ(refused.status, 403u);
  // ReplyError ends the body with a newline that the message passed to it lacks.
  EXPECT_EQ(refused.body, "Target not allowed\n");

  // This pattern has no port and so does not parse. The target that was admitted above now gets
  // 500 rather than 403, and the body gives no hint of the reason, which goes to the log.
  ssl.ProbeAllowedTargets = {"localhost"};
  http::Response broken;
  EXPECT_FALSE(AdmitProbeTarget(ssl, kTCP, "localhost:443", broken));
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.body, "Internal server error\n");
}

}  // namespace
}  // namespace quellmark::service
