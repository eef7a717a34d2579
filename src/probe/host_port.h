// Splitting a target ("host:port", an IPv6 address in square brackets) into its
// host and its port, and joining them again.
#ifndef QUELLMARK_PROBE_HOST_PORT_H_
#define QUELLMARK_PROBE_HOST_PORT_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quellmark::probe {

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 address
  std::string Port;  // what follows the last colon, unexamined: may be empty or a name
};

// Fails with "address <target>: <reason>", the reason being one of "missing port in
// address", "too many colons in address", "missing ']' in address", "unexpected '['
// in address" or "unexpected ']' in address". A target that holds a control character
// (NUL, line feed, ...) fails with the target quoted and escaped:
//   address "<target>": invalid control character in address
Result<HostPort> SplitHostPort(std::string_view target);

// The inverse: "host:port", with the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_HOST_PORT_H_
