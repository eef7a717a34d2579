/*
 * Checks how ProxyAddress completes a proxy URL's host for names, IPv4 and bracketed IPv6
 * addresses, and that it refuses https.
 */
#include "probe/proxy_tunnel.h"

#include <gtest/gtest.h>

namespace quellmark::probe {
namespace {

TEST(ProxyAddressTest, TheSchemesUsualPortStandsInForAMissingOne) {
  const struct {
    std::string scheme, host;
    std::optional<std::string> address;  // none: the scheme is refused
  } cases[] = {
      {"http", "proxy.example", "proxy.example:80"},
      {"http", "proxy.example:3128", "proxy.example:3128"},
      {"socks5", "127.0.0.1", "127.0.0.1:1080"},
      {"socks5", "[::1]", "[::1]:1080"},
      {"socks5", "[::1]:9050", "[::1]:9050"},
      {"http", "proxy.example:", "proxy.example:80"},
      {"https", "proxy.example", std::nullopt},
  };
  for (const auto& c : cases) {
    config::URL url;
    url.Scheme = c.scheme;
    url.Host = c.host;
    const auto address = ProxyAddress(url);
    // Presence is compared first, so a mismatch stops the test before either optional is
    // dereferenced. The bare colon of "proxy.example:" counts as no port and gives 80.
    ASSERT_EQ(address.has_value(), c.address.has_value()) << c.scheme << "://" << c.host;
    if (address) {
      EXPECT_EQ(*address, *c.address) << c.scheme << "://" << c.host;
    }
  }
}

}  // namespace
}  // namespace quellmark::probe
