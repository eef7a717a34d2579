// Opening a probe's TCP connection.
#ifndef QUELLMARK_PROBE_DIAL_H_
#define QUELLMARK_PROBE_DIAL_H_

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "probe/connection.h"
#include "probe/probe_trace.h"

namespace quellmark::probe {

// Connects to `target` ("host:port"). A host name is resolved by the system resolver,
// on the resolver's own thread, and its addresses are tried in the order it gives;
// an IP address is used as it is. The attempt has no time limit of its own: it ends
// at `deadline` and when the awaiting coroutine's cancellation slot is emitted.
// `trace`, when given, is told of the resolve and connect phases and the addresses.
//
// REQUIRES: the awaiting coroutine runs on a strand, which the connection keeps as
// its executor.
boost::asio::awaitable<Result<Connection>> Dial(std::string target,
                                                std::optional<Connection::TimePoint> deadline,
                                                ProbeTrace* trace = nullptr);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_DIAL_H_
