/*
 * Checks how a module's configuration becomes the settings of one probe. Two helpers that each
 * read a single field are tried on tables of raw values. NewProbeSettings is then run on a module
 * with its fields filled in, on an empty one and on one with a negative timeout. Its three inputs
 * (module, target, caller's timeout) carry differing values, so an expectation shows which one a
 * setting came from.
 */
#include "probe/probe_settings.h"

#include <gtest/gtest.h>

namespace quellmark::probe {
namespace {

using std::chrono::seconds;

TEST(RenegotiationFromModuleTest, OneIsOnceTwoIsFreelyAnythingElseNever) {
  // The values beside 1 and 2 (0, 3, -1) and the lowest 64-bit integer show that a number outside
  // the two known ones falls back to kNever rather than failing.
  const std::pair<std::int64_t, RenegotiationPolicy> cases[] = {
      {0, RenegotiationPolicy::kNever},  {1, RenegotiationPolicy::kOnce},
      {2, RenegotiationPolicy::kFreely}, {3, RenegotiationPolicy::kNever},
      {-1, RenegotiationPolicy::kNever}, {INT64_MIN, RenegotiationPolicy::kNever},
  };
  for (const auto& [value, policy] : cases) {
    EXPECT_EQ(RenegotiationFromModule(value), policy) << value;
  }
}

TEST(NewProbeSettingsTest, CopiesTheModule) {
  config::ModuleConfig module;
  module.Prober = "tcp";
  // Differs from the target passed below, which is the one that must end up in the settings.
  module.Target = "ignored.example:1";
  // Three seconds against the caller's ten: the module's own timeout wins when it has one.
  module.Timeout = seconds(3);
  module.TLSConfig = config::TLSConfig{.CAFile = "/ca.pem",
                                       .CertFile = "/cert.pem",
                                       .KeyFile = "/key.pem",
                                       .ServerName = "name.example",
                                       .InsecureSkipVerify = true,
                                       .Renegotiation = 2};
  module.TCP.StartTLS = "smtp";
  // The URL must exist before its fields can be set through the arrow.
  module.HTTPS.ProxyURL = config::URL{};
  module.HTTPS.ProxyURL->Scheme = "socks5";
  module.HTTPS.ProxyURL->Host = "proxy:1080";
  module.PreferredIPProtocol = "ip6";
  // An empty module yields a fallback of true, so false here can only come from the module.
  module.IPProtocolFallback = false;
  module.ResolveAll = true;

  const ProbeSettings settings = NewProbeSettings(module, "mx.example:25", seconds(10));
  EXPECT_EQ(settings.Prober, "tcp");
  EXPECT_EQ(settings.Target, "mx.example:25");
  EXPECT_EQ(settings.Timeout, seconds(3));
  EXPECT_EQ(settings.TLSConfig.CAFile, "/ca.pem");
  EXPECT_EQ(settings.TLSConfig.CertFile, "/cert.pem");
  EXPECT_EQ(settings.TLSConfig.KeyFile, "/key.pem");
  EXPECT_EQ(settings.TLSConfig.ServerName, "name.example");
  EXPECT_TRUE(settings.TLSConfig.InsecureSkipVerify);
  EXPECT_EQ(settings.TLSConfig.Renegotiation, RenegotiationPolicy::kFreely);
  EXPECT_EQ(settings.StartTLS, "smtp");
  // ASSERT ends the test here if there is no URL; the next lines dereference it.
  ASSERT_TRUE(settings.ProxyURL);
  EXPECT_EQ(settings.ProxyURL->Scheme, "socks5");
  EXPECT_EQ(settings.ProxyURL->Host, "proxy:1080");
  EXPECT_EQ(settings.Families.Preferred, IPFamily::kIPv6);
  EXPECT_FALSE(settings.Families.Fallback);
  EXPECT_TRUE(settings.ResolveAll);
  // The target given does not fill Address, which is still empty at this point.
  EXPECT_EQ(settings.Address, "");
}

TEST(PreferredFamilyFromModuleTest, NamesOnlyTheTwoFamilies) {
  // The match is exact: other case, a trailing space or the spelling "ipv6" gives no family at
  // all, while the empty string is a valid choice, kAny.
  const std::pair<std::string_view, std::optional<IPFamily>> cases[] = {
      {"", IPFamily::kAny},  {"ip4", IPFamily::kIPv4}, {"ip6", IPFamily::kIPv6},
      {"IP4", std::nullopt}, {"ipv6", std::nullopt},   {"ip4 ", std::nullopt},
  };
  for (const auto& [value, family] : cases) {
    EXPECT_EQ(PreferredFamilyFromModule(value), family) << value;
  }
}

TEST(NewProbeSettingsTest, AnEmptyModuleTakesTheCallersTimeout) {
  const ProbeSettings settings = NewProbeSettings(config::ModuleConfig{}, "host:1", seconds(10));
  EXPECT_EQ(settings.Timeout, seconds(10));
  EXPECT_EQ(settings.TLSConfig.Renegotiation, RenegotiationPolicy::kNever);
  EXPECT_FALSE(settings.TLSConfig.InsecureSkipVerify);
  EXPECT_EQ(settings.StartTLS, "");
  EXPECT_FALSE(settings.ProxyURL);
  EXPECT_EQ(settings.Families.Preferred, IPFamily::kAny);
  EXPECT_TRUE(settings.Families.Fallback);
  EXPECT_FALSE(settings.ResolveAll);
}

TEST(NewProbeSettingsTest, ANegativeModuleTimeoutIsTheModules) {
  config::ModuleConfig module;
  // A negative timeout counts as set: the result is -1 s, not the caller's 10 s.
  module.Timeout = seconds(-1);
  EXPECT_EQ(NewProbeSettings(module, "host:1", seconds(10)).Timeout, seconds(-1));
}

}  // namespace
}  // namespace quellmark::probe
