/*
 * Checks how a dial picks its addresses: the order by family, the resolution of a literal address,
 * and the refusal of denied ones. The pure functions are called directly on tables of cases, while
 * the coroutines are spawned on an io_context that the test's own thread runs until no work is
 * left, after which their future holds the outcome. For the denials a listener on loopback gives a
 * second witness, so that an error text alone does not count as proof that nothing was dialled.
 */
#include "probe/dial.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

namespace quellmark::probe {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The port is the same for all and plays no part in the results, since addressesOf drops it.
// make_address throws on text that is no IP address.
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

// The families alternate in the input, so that a result shows both the grouping and the order kept
// inside each group: with IPv4 preferred and fallback, entries 2 and 4 come first, then 1 and 3.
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
  // Without fallback the other family is dropped even when nothing else remains, so the list may
  // come back empty.
  EXPECT_EQ(addressesOf(OrderByFamily(endpoints({"192.0.2.1"}), {IPFamily::kIPv6, false})), "");
}

// What ResolveAddresses gives for `target`: the addresses, or the error's text.
std::string resolved(std::string target, AddressFamilies families) {
  asio::io_context loop;
  // ResolveAddresses takes the families by reference and its coroutine starts only once the loop
  // runs, so they must outlive run(); here they are this function's own parameter.
  auto future = asio::co_spawn(loop, ResolveAddresses(std::move(target), std::nullopt, families),
                               asio::use_future);
  // The loop has to run before get(): this thread is the only one that drives the coroutine, and
  // waiting first would block forever.
  loop.run();
  const auto addresses = future.get();
  if (!addresses) return addresses.error().message();
  std::string out;
  for (const std::string& address : *addresses) out += (out.empty() ? "" : " ") + address;
  return out;
}

// Only literal addresses are used, so the results do not depend on the machine's name service. An
// IPv6 literal passes with IPv4 preferred as long as fallback is on, and fails with the missing
// family's name once it is off.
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

std::vector<config::IPRange> ranges(const std::vector<std::string_view>& texts) {
  std::vector<config::IPRange> made;
  for (std::string_view text : texts) made.push_back(config::ParseIPRange(text).value());
  return made;
}

// A listener on 127.0.0.1 that a dial may reach, and whether one did.
class DenialTest : public testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which Port() reads back.
  DenialTest() : acceptor_(loop_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Without this, accept() in Reached would wait forever after a dial that was rightly refused.
    acceptor_.non_blocking(true);
  }

  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  // The dial's outcome ("connected" or the error's text); `trace` is told.
  std::string DialDenying(std::string target, std::string address,
                          const std::vector<std::string_view>& denied, ProbeTrace& trace) {
    // The empty braces leave the families at their defaults.
    DialChoice choice{{}, std::move(address), ranges(denied)};
    auto future = asio::co_spawn(loop_, dialOutcome(std::move(target), std::move(choice), trace),
                                 asio::use_future);
    // One thread runs the loop, so its handlers are serialized as on a strand, which Dial asks of
    // its awaiting coroutine.
    loop_.run();
    // A context that ran out of work stays stopped; unless restarted, the next call's run() would
    // return at once and its get() would hang.
    loop_.restart();
    return future.get();
  }

  static asio::awaitable<std::string> dialOutcome(std::string target, DialChoice choice,
                                                  ProbeTrace& trace) {
    auto connection = co_await Dial(std::move(target), std::nullopt, &trace, std::move(choice));
    co_return connection ? "connected" : connection.error().message();
  }

  // A finished connect waits in the listener's backlog, so accepting after the dial is soon
  // enough. Each call takes one connection out, hence a second call without another dial gives
  // false.
  bool Reached() {
    boost::system::error_code error;
    tcp::socket accepted = acceptor_.accept(error);
    return !error;
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context loop_;
  tcp::acceptor acceptor_;
};

TEST_F(DenialTest, ADeniedAddressIsNeverDialled) {
  const std::string port = Port();
  struct Case {
    std::string_view name;
    std::string target;
    std::string address;  // dialled in place of the host
    std::vector<std::string_view> denied;
    std::string want;
  } cases[] = {
      {"another range", "127.0.0.1:" + port, "", {"10.0.0.0/8", "::1"}, "connected"},
      {"the address's range",
       "127.0.0.1:" + port,
       "",
       {"10.0.0.0/8", "127.0.0.0/8"},
       "dial tcp 127.0.0.1:" + port + ": address 127.0.0.1 not allowed"},
      {"a mapped address is IPv4",
       "[::ffff:127.0.0.1]:" + port,
       "",
       {"127.0.0.1"},
       "dial tcp [::ffff:127.0.0.1]:" + port + ": address ::ffff:127.0.0.1 not allowed"},
      {"the address dialled in place of the name",
       "localhost:" + port,
       "127.0.0.1",
       {"127.0.0.0/31"},
       "dial tcp localhost:" + port + ": address 127.0.0.1 not allowed"},
      {"an IPv6 range holds no IPv4 address", "127.0.0.1:" + port, "", {"::/0"}, "connected"},
  };
  for (const Case& c : cases) {
    ProbeTrace trace;
    EXPECT_EQ(DialDenying(c.target, c.address, c.denied, trace), c.want) << c.name;
    const bool denied = c.want != "connected";
    // Runs for refused and connected cases alike, which also empties the backlog before the next
    // case.
    EXPECT_EQ(Reached(), !denied) << c.name;
    EXPECT_EQ(FailedOnDeniedAddress(trace), denied) << c.name;
  }
}

// localhost is 127.0.0.1, and ::1 where the hosts file says so: a denied ::1 is left
// out and 127.0.0.1 dialled, whichever the resolver gives first.
TEST_F(DenialTest, TheAddressesLeftAfterTheDeniedOnesAreDialled) {
  ProbeTrace trace(true);
  EXPECT_EQ(DialDenying("localhost:" + Port(), "", {"::1"}, trace), "connected");
  EXPECT_TRUE(Reached());
  EXPECT_FALSE(trace.Diagnostics().failure);

  ProbeTrace refused(true);
  const std::string error = DialDenying("localhost:" + Port(), "", {"127.0.0.0/8", "::1"}, refused);
  // Only the two ends of the text are compared, because whether ::1 is among the refused addresses
  // depends on the hosts file.
  EXPECT_TRUE(error.starts_with("dial tcp localhost:" + Port() + ": address")) << error;
  EXPECT_TRUE(error.ends_with(" not allowed")) << error;
  EXPECT_FALSE(Reached());
  refused.End();
  // Stops the test here when no failure was recorded, since the next line dereferences it.
  ASSERT_TRUE(refused.Diagnostics().failure);
  // The recorded reason is a fixed text without the address; the address appears in the error and
  // in the story's lines.
  EXPECT_EQ(*refused.Diagnostics().failure, (ProbeFailure{"resolve", "address not allowed"}));
  bool told = false;
  for (const std::string& line : refused.Diagnostics().story) {
    told = told || line.find("address 127.0.0.1 not allowed") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

// The check needs no event loop, as it looks at the text of the target and resolves nothing. An
// IPv4-mapped address falls under the IPv4 range, and the zone in fe80::1%lo does not keep it out
// of fe80::/10, though the message retains it.
TEST(RefuseDeniedAddressTest, RefusesOnlyADeniedAddress) {
  const std::vector<config::IPRange> denied = ranges({"127.0.0.0/8", "fe80::/10"});
  struct Case {
    std::string_view target;
    std::string_view want;  // empty: passes
  } cases[] = {
      {"127.0.0.2:443", "tunnel to 127.0.0.2:443: address 127.0.0.2 not allowed"},
      {"[::ffff:127.0.0.1]:443",
       "tunnel to [::ffff:127.0.0.1]:443: address ::ffff:127.0.0.1 not allowed"},
      {"[fe80::1%lo]:443", "tunnel to [fe80::1%lo]:443: address fe80::1%lo not allowed"},
      {"10.0.0.1:443", ""},
      {"localhost:443", ""},  // a name is the proxy's to resolve
      {"127.0.0.1", ""},      // no port: the tunnel fails on its own
  };
  for (const Case& c : cases) {
    ProbeTrace trace;
    const Status refused = RefuseDeniedAddress(c.target, denied, trace);
    EXPECT_EQ(refused ? "" : refused.error().message(), c.want) << c.target;
    EXPECT_EQ(FailedOnDeniedAddress(trace), !c.want.empty()) << c.target;
  }
  // With no denied ranges even a loopback address passes.
  ProbeTrace trace;
  EXPECT_TRUE(RefuseDeniedAddress("127.0.0.1:443", {}, trace));
}

}  // namespace
}  // namespace quellmark::probe
