#include "probe/dial.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

namespace quellmark::probe {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::vector<tcp::endpoint> endpoints(const std::vector<std::string>& addresses) {
  std::vector<tcp::endpoint> made;
  for (const std::string& address : addresses) {
    made.emplace_back(asio::ip::make_address(address), 443);
  }
  return made;
}

std::string addressesOf(const std::vector<tcp::endpoint>& endpoints) {
  std::string out;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (!out.empty()) out += ' ';
    out += endpoint.address().to_string();
  }
  return out;
}

TEST(OrderByFamilyTest, PrefersNarrowsOrLeavesAlone) {
  const std::vector<std::string> mixed = {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"};
  struct Case {
    std::string_view name;
    AddressFamilies families;
    std::string_view want;
  } cases[] = {
      {"no preference keeps the resolver's order",
       {IPFamily::kAny, true},
       "2001:db8::1 192.0.2.1 2001:db8::2 192.0.2.2"},
      {"no preference ignores fallback",
       {IPFamily::kAny, false},
       "2001:db8::1 192.0.2.1 2001:db8::2 192.0.2.2"},
      {"ip4 first, each family in its order",
       {IPFamily::kIPv4, true},
       "192.0.2.1 192.0.2.2 2001:db8::1 2001:db8::2"},
      {"ip6 first", {IPFamily::kIPv6, true}, "2001:db8::1 2001:db8::2 192.0.2.1 192.0.2.2"},
      {"ip4 alone", {IPFamily::kIPv4, false}, "192.0.2.1 192.0.2.2"},
      {"ip6 alone", {IPFamily::kIPv6, false}, "2001:db8::1 2001:db8::2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressesOf(OrderByFamily(endpoints(mixed), c.families)), c.want) << c.name;
  }
  EXPECT_EQ(addressesOf(OrderByFamily(endpoints({"192.0.2.1"}), {IPFamily::kIPv6, false})), "");
}

// What ResolveAddresses gives for `target`: the addresses, or the error's text.
std::string resolved(std::string target, AddressFamilies families) {
  asio::io_context loop;
  auto future = asio::co_spawn(loop, ResolveAddresses(std::move(target), std::nullopt, families),
                               asio::use_future);
  loop.run();
  const auto addresses = future.get();
  if (!addresses) return addresses.error().message();
  std::string out;
  for (const std::string& address : *addresses) out += (out.empty() ? "" : " ") + address;
  return out;
}

TEST(ResolveAddressesTest, AnAddressIsItsOwnAnswerWhenItsFamilyIsAdmitted) {
  struct Case {
    std::string_view target;
    AddressFamilies families;
    std::string_view want;
  } cases[] = {
      {"192.0.2.7:443", {}, "192.0.2.7"},
      {"[2001:db8::7]:443", {IPFamily::kIPv4, true}, "2001:db8::7"},
      {"[2001:db8::7]:443",
       {IPFamily::kIPv4, false},
       "dial tcp: lookup 2001:db8::7: no IPv4 address"},
      {"192.0.2.7:443", {IPFamily::kIPv6, false}, "dial tcp: lookup 192.0.2.7: no IPv6 address"},
      {"192.0.2.7", {}, "dial tcp: address 192.0.2.7: missing port in address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolved(std::string(c.target), c.families), c.want) << c.target;
  }
}

}  // namespace
}  // namespace quellmark::probe
