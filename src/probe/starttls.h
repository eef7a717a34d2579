// The plain-text dialogue that asks a server to switch to TLS before the handshake.
#ifndef QUELLMARK_PROBE_STARTTLS_H_
#define QUELLMARK_PROBE_STARTTLS_H_

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "probe/connection.h"
#include "probe/probe_trace.h"

namespace quellmark::probe {

// Runs the dialogue of `protocol` (StartTLSDialogues()) over `connection`, which
// bounds it by its deadline. A protocol that is not in the table fails with
// "STARTTLS is not supported for <protocol>" before anything is sent or read. The
// lines read, the patterns matched and what is sent are logged at debug level.
// Bytes read beyond the last awaited line are dropped: the handshake that follows
// reads the connection itself. `trace`, when given, is told every line and byte string sent and
// read, and, when the server's replies end before one that the dialogue awaits,
// which one it lacked.
boost::asio::awaitable<Status> startTLS(Connection& connection, std::string protocol,
                                        ProbeTrace* trace = nullptr);

// Whether `pattern` (ECMAScript syntax) matches any part of `line`; compiled anew
// for each test, and a pattern that does not compile fails with its compile error.
Result<bool> lineMatches(std::string_view pattern, std::string_view line);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_STARTTLS_H_
