/*
 * Cuts the address at one colon, checks the host's brackets, then the port, and stops at the first
 * failure, whose message quotes the whole address.
 */
#include "http/listen_address.h"

#include <charconv>

#include "base/format.h"

namespace quellmark::http {

Result<ListenAddress> SplitListenAddress(std::string_view address) {
  const auto fail = [&](std::string_view reason) {
    return Fail(Sprintf("address %s: %s", address, reason));
  };
  // The last colon, so "[::1]:9219" gives "[::1]" and "9219". A bare "[::1]" is cut inside its
  // brackets, leaving "[:", and fails with "missing ']' in address".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");

  ListenAddress split;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  split.host = host;

  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at a non-digit without an error, so only the end check refuses "80x"; 65536
  // parses and fails the range check.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("invalid port");
  }
  split.port = static_cast<std::uint16_t>(value);
  return split;
}

}  // namespace quellmark::http
