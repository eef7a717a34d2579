#include "probe/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <charconv>
#include <memory>
#include <tuple>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "log/logger.h"
#include "probe/failure_reasons.h"
#include "probe/host_port.h"

// As in tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::probe {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Endpoints = std::vector<tcp::endpoint>;

std::optional<std::uint16_t> numericPort(std::string_view port) {
  std::uint16_t number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return number;
}

// A port is a decimal number up to 65535, or a service name that the resolver looks
// up (it holds a letter, as every name of the services database does). Anything else,
// an empty port included, must not reach the resolver, which reads any text that
// starts like a number, after blanks or a sign, as that number cut to 16 bits (65979
// and -65093 would both name port 443), and an empty one as port 0.
bool isValidPort(std::string_view port) {
  if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return numericPort(port).has_value();
  }
  return std::ranges::any_of(port, [](char c) {
    const char lower = ToLowerASCII(c);
    return lower >= 'a' && lower <= 'z';
  });
}

// Whether the resolver would read `host` as an IPv4 address that it does not spell in
// dotted decimal: "127.1", "2130706433", "0x7f000001", or "010.0.0.1", which it reads
// as octal and so as 8.0.0.1.
bool isLegacyIPv4(const std::string& host) {
  in_addr address;
  unsigned char strict[4];
  return ::inet_aton(host.c_str(), &address) != 0 &&
         ::inet_pton(AF_INET, host.c_str(), strict) != 1;
}

Error dialError(std::string_view target, std::string_view cause, Reason reason) {
  return Error("dial tcp " + std::string(target) + ": " + std::string(cause), std::move(reason));
}

// The end of a wait that did not complete: the deadline's, or the probe's cancellation.
Error dialStopped(std::string_view target, bool cancelled) {
  return cancelled ? dialError(target, "operation was canceled", reasons::kCanceled)
                   : dialError(target, "i/o timeout", reasons::kDeadlinePassed);
}

// The outcome of one name lookup, shared with its completion handler, which may run
// after the dial has given up on it: the resolver's thread cannot be interrupted.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& executor) : wake(executor) {}

  asio::steady_timer wake;  // waited on until the deadline; cancelled by the answer
  bool done = false;
  error_code error;
  tcp::resolver::results_type results;
};

asio::awaitable<Result<Endpoints>> resolve(const std::string& target, const HostPort& split,
                                           std::optional<Connection::TimePoint> deadline) {
  const std::optional<std::uint16_t> port = numericPort(split.Port);
  error_code not_an_address;
  const asio::ip::address address = asio::ip::make_address(split.Host, not_an_address);
  if (port && !not_an_address) co_return Endpoints{tcp::endpoint(address, *port)};

  const auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->wake.expires_at(deadline.value_or(Connection::TimePoint::max()));
  tcp::resolver resolver(executor);
  resolver.async_resolve(
      split.Host, split.Port,
      asio::bind_executor(executor, [lookup](error_code error, tcp::resolver::results_type found) {
        lookup->done = true;
        lookup->error = error;
        lookup->results = std::move(found);
        lookup->wake.cancel();
      }));
  auto [woken] = co_await lookup->wake.async_wait(kAwait);
  if (!lookup->done) {
    co_return std::unexpected(dialStopped(target, static_cast<bool>(woken)));
  }
  if (lookup->error) {
    const std::string cause = lookup->error.message();
    co_return Fail("dial tcp: lookup " + split.Host + ": " + cause,
                   OpenReason(kSystemReasons, cause));
  }
  co_return Endpoints(lookup->results.begin(), lookup->results.end());
}

bool isFamily(const tcp::endpoint& endpoint, IPFamily family) {
  return endpoint.address().is_v6() == (family == IPFamily::kIPv6);
}

// The addresses as a story line shows them.
std::string addressList(const Endpoints& endpoints) {
  std::string list;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (!list.empty()) list += ", ";
    list += endpoint.address().to_string();
  }
  return list;
}

// The addresses to dial for `target`, ordered and narrowed by `choice`; tells `trace`
// of the resolve phase.
asio::awaitable<Result<Endpoints>> resolveTarget(const std::string& target,
                                                 std::optional<Connection::TimePoint> deadline,
                                                 const DialChoice& choice, ProbeTrace& trace) {
  trace.Begin(Phase::kResolve);
  auto split = SplitHostPort(target);
  if (!split) co_return Fail("dial tcp: " + split.error().message(), split.error().reason());
  if (!isValidPort(split->Port)) {
    co_return Fail("dial tcp: address " + target + ": invalid port", reasons::kInvalidPort);
  }
  if (isLegacyIPv4(split->Host)) {
    co_return Fail("dial tcp: address " + target + ": IPv4 address not in dotted decimal",
                   reasons::kLegacyIPv4);
  }
  if (deadline && *deadline <= Connection::TimePoint::clock::now()) {
    co_return std::unexpected(dialStopped(target, false));
  }
  HostPort dialled = *split;
  if (!choice.Address.empty()) dialled.Host = choice.Address;
  auto found = co_await resolve(target, dialled, deadline);
  if (!found) co_return std::unexpected(found.error());
  Endpoints endpoints = OrderByFamily(std::move(*found), choice.Families);
  if (endpoints.empty()) {
    const bool six = choice.Families.Preferred == IPFamily::kIPv6;
    co_return Fail(
        "dial tcp: lookup " + dialled.Host + ": no " + (six ? "IPv6" : "IPv4") + " address",
        six ? reasons::kNoIPv6Address : reasons::kNoIPv4Address);
  }
  if (trace.Telling()) {
    trace.Tell(Sprintf("resolved %q to %s", dialled.Host, addressList(endpoints)));
  }
  co_return endpoints;
}

// The endpoint's address in the configuration's form, a zone left aside.
config::IPAddress addressOf(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    return config::IPAddressFromBytes(
        asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes());
  }
  return config::IPAddressFromBytes(address.to_v6().to_bytes());
}

// Logs and tells that `address`, which `target` ("host:port") gave, is denied: the log
// names the address and the host and port, never anything else of the probe's target
// (an https target may carry a user and password).
void tellDenied(std::string_view target, std::string_view address, ProbeTrace& trace) {
  log::Warningf("Probe address not allowed: %s of %q is in probe_denied_addresses", address,
                target);
  if (trace.Telling()) trace.Tell(Sprintf("address %s not allowed", address));
}

// The endpoints whose address is not denied; when none is left, the probe fails at
// resolve, before it connects anywhere.
Result<Endpoints> withoutDenied(const std::string& target, Endpoints endpoints,
                                std::span<const config::IPRange> denied, ProbeTrace& trace) {
  std::vector<std::string> refused;
  std::erase_if(endpoints, [&](const tcp::endpoint& endpoint) {
    if (!config::InAnyRange(denied, addressOf(endpoint))) return false;
    std::string address = endpoint.address().to_string();
    tellDenied(target, address, trace);
    refused.push_back(std::move(address));
    return true;
  });
  if (!endpoints.empty()) return endpoints;
  trace.Fail(std::string(PhaseName(Phase::kResolve)), reasons::kAddressNotAllowed);
  std::string list;
  for (const std::string& address : refused) list += (list.empty() ? "" : ", ") + address;
  return Fail(Sprintf("dial tcp %s: %s %s not allowed", target,
                      refused.size() == 1 ? "address" : "addresses", list),
              reasons::kAddressNotAllowed);
}

}  // namespace

bool FailedOnDeniedAddress(const ProbeTrace& trace) {
  static const ProbeFailure denied{std::string(PhaseName(Phase::kResolve)),
                                   std::string(reasons::kAddressNotAllowed.Text())};
  return trace.Diagnostics().failure == denied;
}

Status RefuseDeniedAddress(std::string_view target, std::span<const config::IPRange> denied,
                           ProbeTrace& trace) {
  if (denied.empty()) return {};
  auto split = SplitHostPort(target);
  if (!split) return {};
  // A zone names the interface, not the address.
  const std::string host = split->Host.substr(0, split->Host.find('%'));
  const std::optional<config::IPAddress> address = config::ParseIPAddress(host);
  if (!address || !config::InAnyRange(denied, *address)) return {};
  trace.Begin(Phase::kResolve);
  tellDenied(target, split->Host, trace);
  trace.Fail(std::string(PhaseName(Phase::kResolve)), reasons::kAddressNotAllowed);
  return Fail(Sprintf("tunnel to %s: address %s not allowed", target, split->Host),
              reasons::kAddressNotAllowed);
}

std::vector<tcp::endpoint> OrderByFamily(std::vector<tcp::endpoint> endpoints,
                                         const AddressFamilies& families) {
  if (families.Preferred == IPFamily::kAny) return endpoints;
  const auto others = std::ranges::stable_partition(
      endpoints, [&](const tcp::endpoint& e) { return isFamily(e, families.Preferred); });
  if (!families.Fallback) endpoints.erase(others.begin(), others.end());
  return endpoints;
}

asio::awaitable<Result<std::vector<std::string>>> ResolveAddresses(
    std::string target, std::optional<Connection::TimePoint> deadline,
    const AddressFamilies& families, ProbeTrace* told) {
  ProbeTrace untold;
  ProbeTrace& trace = told != nullptr ? *told : untold;
  // Named: GCC 12 destroys some temporaries of a co_await expression twice.
  const DialChoice choice{families, {}};
  auto endpoints = co_await resolveTarget(target, deadline, choice, trace);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  std::vector<std::string> addresses;
  for (const tcp::endpoint& endpoint : *endpoints) {
    std::string address = endpoint.address().to_string();
    if (std::ranges::find(addresses, address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  co_return addresses;
}

// A plain function that hands back the task: GCC 12 destroys some temporaries of a
// co_await expression twice, and a defaulted choice would be one.
asio::awaitable<Result<Connection>> Dial(std::string target,
                                         std::optional<Connection::TimePoint> deadline,
                                         ProbeTrace* trace) {
  return Dial(std::move(target), deadline, trace, DialChoice{});
}

asio::awaitable<Result<Connection>> Dial(std::string target,
                                         std::optional<Connection::TimePoint> deadline,
                                         ProbeTrace* told, DialChoice choice) {
  ProbeTrace untold;
  ProbeTrace& trace = told != nullptr ? *told : untold;
  auto endpoints = co_await resolveTarget(target, deadline, choice, trace);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  if (!choice.Denied.empty()) {
    endpoints = withoutDenied(target, std::move(*endpoints), choice.Denied, trace);
    if (!endpoints) co_return std::unexpected(endpoints.error());
  }

  trace.Begin(Phase::kConnect);

  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  if (deadline) stream.expires_at(*deadline);
  // One address at a time rather than Asio's connect over a range: that one reports a
  // socket that could not be opened, as when descriptors have run out, as a
  // cancellation.
  error_code error = asio::error::not_found;
  for (const tcp::endpoint& endpoint : *endpoints) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      error = asio::error::operation_aborted;
      break;
    }
    stream.socket().close(error);
    if (trace.Telling()) {
      trace.Tell("connecting to " +
                 JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port())));
    }
    std::tie(error) = co_await stream.async_connect(endpoint, kAwait);
    if (!error || error == boost::beast::error::timeout ||
        error == asio::error::operation_aborted) {
      break;
    }
  }
  if (error == boost::beast::error::timeout || error == asio::error::operation_aborted) {
    co_return std::unexpected(dialStopped(target, error == asio::error::operation_aborted));
  }
  if (error) {
    const std::string cause = error.message();
    co_return std::unexpected(dialError(target, cause, OpenReason(kSystemReasons, cause)));
  }
  stream.expires_never();
  trace.Tell("connected");
  co_return Connection(std::move(stream));
}

}  // namespace quellmark::probe
