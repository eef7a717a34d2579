// Opening a probe's TCP connection.
#ifndef QUELLMARK_PROBE_DIAL_H_
#define QUELLMARK_PROBE_DIAL_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/ip_range.h"
#include "probe/connection.h"
#include "probe/probe_settings.h"
#include "probe/probe_trace.h"

namespace quellmark::probe {

// Which of the addresses of a name are dialled: those of `Families`, or `Address`
// alone when it is set.
struct DialChoice {
  AddressFamilies Families;
  std::string Address;  // an IP address (IPv6 without brackets) in place of the host
  // Addresses never dialled, whichever name gave them; none when empty.
  std::vector<config::IPRange> Denied = {};
};

// Whether the probe that `trace` followed failed because every address it was about to
// dial was denied, so that it opened no connection.
bool FailedOnDeniedAddress(const ProbeTrace& trace);

// When the host of `target` ("host:port") is an IP address in `denied`, logs it and
// fails at "resolve" as Dial does for a denied address, before anything is dialled;
// a name passes, for it is resolved elsewhere (by a proxy, for a tunnel's target).
Status RefuseDeniedAddress(std::string_view target, std::span<const config::IPRange> denied,
                           ProbeTrace& trace);

// `endpoints` as `families` orders them: without a preferred family, as they are;
// with one, its addresses first, each family in the order given, and the other
// family's after them only with fallback.
std::vector<boost::asio::ip::tcp::endpoint> OrderByFamily(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints, const AddressFamilies& families);

// Connects to `target` ("host:port"). A host name is resolved by the system resolver,
// on the resolver's own thread, and its addresses are tried in the order it gives,
// which `choice` may reorder and narrow (OrderByFamily); an IP address is used as it
// is, and fails like a name without an address of the family that `choice` admits.
// `choice.Address`, when set, is dialled in place of the host. An address in
// `choice.Denied` is left out, with a warning in the log that names it; when that
// leaves none, the dial fails at resolve (reasons::kAddressNotAllowed) without connecting
// anywhere. The attempt has no time limit of its own: it ends at `deadline` and when
// the awaiting coroutine's cancellation slot is emitted.
// `trace`, when given, is told of the resolve and connect phases and the addresses.
//
// REQUIRES: the awaiting coroutine runs on a strand, which the connection keeps as
// its executor.
boost::asio::awaitable<Result<Connection>> Dial(std::string target,
                                                std::optional<Connection::TimePoint> deadline,
                                                ProbeTrace* trace, DialChoice choice);
// Every address of the target, in the resolver's order.
boost::asio::awaitable<Result<Connection>> Dial(std::string target,
                                                std::optional<Connection::TimePoint> deadline,
                                                ProbeTrace* trace = nullptr);

// The addresses that Dial would try for `target` with `families`, in its order, each
// once, as text (IPv6 without brackets). Fails as Dial fails before it connects,
// a name without an admitted address included. `trace` is told as by Dial.
boost::asio::awaitable<Result<std::vector<std::string>>> ResolveAddresses(
    std::string target, std::optional<Connection::TimePoint> deadline,
    const AddressFamilies& families, ProbeTrace* trace = nullptr);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_DIAL_H_
