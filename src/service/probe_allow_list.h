// Which targets /probe may reach: the patterns of `ssl.probe_allowed_targets`.
//
// A pattern is HOST:PORT. HOST is a name ("mail.example.com"), a name under a
// wildcard for one or more leading labels ("*.example.com" matches a.example.com and
// a.b.example.com, not example.com), an IP address, or a CIDR range ("10.0.0.0/8");
// an IPv6 address or range stands in brackets ("[2001:db8::/32]:443"). PORT is a
// number or "*" for any port.
//
// Names match names, case aside and with one final dot ignored; addresses and ranges
// match only targets written as addresses (no name is resolved to decide), an IPv6
// address that carries an IPv4 one ("::ffff:10.0.0.1") counting as that IPv4 address.
// A numeric port matches only a target whose port is that number, so a port given by
// service name ("https") passes only "*".
#ifndef QUELLMARK_SERVICE_PROBE_ALLOW_LIST_H_
#define QUELLMARK_SERVICE_PROBE_ALLOW_LIST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/http_message.h"

namespace quellmark::service {

// The host and port that a probe connects to, as the prober reads its target.
struct ProbeDestination {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
};

// Where a probe of `target` goes: "host:port" for the TCP prober (`tcp`), the
// host and port of "https://" + `target` for the HTTPS prober, port 443 when the URL
// names none. Fails for a target that the prober could not connect to either.
Result<ProbeDestination> ProbeDestinationOf(bool tcp, std::string_view target);

class ProbeAllowList {
 public:
  // Fails on the first pattern that is not HOST:PORT as above:
  //   pattern "example.com": missing port
  static Result<ProbeAllowList> New(std::span<const std::string> patterns);

  // Whether some pattern lets a probe connect to `destination`. An empty list allows
  // nothing.
  bool Allows(const ProbeDestination& destination) const;

 private:
  // An address of either family, IPv4 as the last four bytes of an IPv4-mapped one.
  using Address = std::array<std::uint8_t, 16>;

  struct Pattern {
    std::string name;  // lower case; empty for an address or range
    bool wildcard = false;
    Address address{};
    int prefix_bits = 0;                // of `address`, which is 128 bits long
    std::optional<std::uint16_t> port;  // none for "*"
  };

  static Result<Pattern> parse(std::string_view text);
  static bool matchesHost(const Pattern& pattern, const std::string& name,
                          const std::optional<Address>& address);

  std::vector<Pattern> patterns_;
};

// The check that /probe makes before it probes `target` with the TCP prober (`tcp`)
// or the HTTPS prober: without `probe_allowed_targets` in `ssl`, true. Otherwise,
// when no pattern lets the probe through, the answer is 403 "Target not allowed"
// and a warning in the log; when a pattern is broken, every request is answered 500
// "Internal server error" and the reason logged. Returns whether the probe may run.
bool AdmitProbeTarget(const config::SSLConfig& ssl, bool tcp, std::string_view target,
                      http::Response& response);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_PROBE_ALLOW_LIST_H_
