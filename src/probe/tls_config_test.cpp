/*
 * Pins down what newTLSConfig makes of a target and its TLSSettings: the server name it settles
 * on, the exact text of its errors, and which settings matter in which mode. The tests call it
 * directly and look at either the config or the error it returns. Table cases build fresh settings
 * on each pass, so no case depends on an earlier one.
 */
#include "probe/tls_config.h"

#include <gtest/gtest.h>

namespace quellmark::probe {
namespace {

TLSSettings named(std::string_view server_name) {
  TLSSettings settings;
  settings.ServerName = server_name;
  return settings;
}

TEST(NewTLSConfigTest, ServerName) {
  struct Case {
    std::string_view target, server_name, want;
  } cases[] = {
      {"mx.example:25", "", "mx.example"},
      {"[2001:db8::1]:443", "", "2001:db8::1"},
      {"192.0.2.7:993", "", "192.0.2.7"},
      {"mailhost:", "", "mailhost"},
      // A set name wins, and the target is then not split at all.
      {"mx.example:25", "other.example", "other.example"},
      {"no-port", "other.example", "other.example"},
      {"a:b:443", "other.example", "other.example"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const auto got = newTLSConfig(c.target, named(c.server_name));
    // Ends the test on an error, because the next line reads through got, which then holds no
    // config.
    ASSERT_TRUE(got) << c.target << ": " << got.error().message();
    EXPECT_EQ(got->ServerName, c.want) << c.target;
  }
}

// Both targets are accepted in the test above once a server name is set, so these errors come from
// the splitting that an empty name calls for.
TEST(NewTLSConfigTest, ATargetThatCannotBeSplitFailsWithTheSplitError) {
  EXPECT_EQ(newTLSConfig("no-port", {}).error().message(),
            "address no-port: missing port in address");
  EXPECT_EQ(newTLSConfig("a:b:443", {}).error().message(),
            "address a:b:443: too many colons in address");
}

TEST(NewTLSConfigTest, AControlCharacterInTheTargetOrTheServerNameFails) {
  using namespace std::string_view_literals;
  EXPECT_EQ(newTLSConfig("127.0.0.1\0.evil.test:443"sv, {}).error().message(),
            R"(address "127.0.0.1\x00.evil.test:443": invalid control character in address)");
  EXPECT_EQ(newTLSConfig("h:1", named("127.0.0.1\0.evil.test"sv)).error().message(),
            R"(tls: invalid control character in server name "127.0.0.1\x00.evil.test")");
  // The expected text is a raw string, so its \n is a backslash and a letter: the message must
  // show the control character escaped.
  EXPECT_EQ(newTLSConfig("h:1", named("mx\n.example")).error().message(),
            R"(tls: invalid control character in server name "mx\n.example")");
}

TEST(NewTLSConfigTest, CarriesTheVerificationSwitchAndRenegotiationPolicy) {
  TLSSettings settings;
  settings.InsecureSkipVerify = true;
  settings.Renegotiation = RenegotiationPolicy::kOnce;
  const auto got = newTLSConfig("h:1", settings);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->InsecureSkipVerify);
  EXPECT_EQ(got->Renegotiation, RenegotiationPolicy::kOnce);
}

TEST(NewTLSConfigTest, ModuleVersionsAreCheckedOnlyWhenModuleOptionsApply) {
  struct Case {
    std::string_view min, max, want;  // want: the error; empty for none
  } cases[] = {
      {"", "", ""},
      {"TLS12", "TLS13", ""},
      {"TLS14", "", R"(tls: unknown min_version "TLS14" (one of TLS10, TLS11, TLS12, TLS13))"},
      {"", "tls12", R"(tls: unknown max_version "tls12" (one of TLS10, TLS11, TLS12, TLS13))"},
      {"TLS13", "TLS12", "tls: min_version TLS13 is above max_version TLS12"},
      {"", "TLS11", "tls: min_version TLS12 is above max_version TLS11"},
  };
  for (const Case& c : cases) {
    TLSSettings settings;
    settings.MinVersion = c.min;
    settings.MaxVersion = c.max;
    // The classic mode never reads them.
    EXPECT_TRUE(newTLSConfig("h:1", settings)) << c.min << "-" << c.max;
    // Nothing but this switch changes between the two calls, so "TLS14" passing above and failing
    // below is down to it alone.
    settings.ModuleOptions = true;
    const auto got = newTLSConfig("h:1", settings);
    // Success compares as an empty string, so one column covers both outcomes.
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.min << "-" << c.max;
    // The default bounds keep the shared context.
    if (got) {
      EXPECT_EQ(got->Context, nullptr) << c.min << "-" << c.max;
    }
  }
}

}  // namespace
}  // namespace quellmark::probe
