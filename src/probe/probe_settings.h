// The settings of one probe: which prober runs, where it connects, how long it may
// take and how its TLS client behaves. A caller builds them from a module of the
// configuration and hands them to a prober by value; each probe owns its copy.
#ifndef QUELLMARK_PROBE_PROBE_SETTINGS_H_
#define QUELLMARK_PROBE_PROBE_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quellmark::probe {

// How long a probe may take when its module sets no timeout and the caller has no
// better bound.
inline constexpr config::Duration kDefaultProbeTimeout = std::chrono::seconds(10);

// How the TLS client answers a server's request to renegotiate.
enum class RenegotiationPolicy { kNever = 0, kOnce = 1, kFreely = 2 };

// Which mode the settings serve: a module's CA file, client certificate and TLS
// versions take effect in the per-target mode only.
enum class SettingsMode { kClassic, kPerTarget };

// The TLS part of the settings. Without `ModuleOptions` (the classic mode),
// `CAFile`, `CertFile` and `KeyFile` are carried for the configuration's sake only:
// no file is read, the peer is verified against the system trust store and no client
// certificate is ever presented.
struct TLSSettings {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;  // when set, the name for SNI and verification
  bool InsecureSkipVerify = false;
  RenegotiationPolicy Renegotiation = RenegotiationPolicy::kNever;
  // The files above and these bounds, as the module writes them ("TLS12"; empty for
  // the default), take effect.
  bool ModuleOptions = false;
  std::string MinVersion;
  std::string MaxVersion;
};

// Which addresses of a name a probe dials, and in which order.
enum class IPFamily { kAny, kIPv4, kIPv6 };

struct AddressFamilies {
  IPFamily Preferred = IPFamily::kAny;  // kAny: the resolver's order, every address
  // With a preferred family: whether the other family's addresses follow its own;
  // without, only its own are dialled.
  bool Fallback = true;
};

struct ProbeSettings {
  std::string Prober;           // read by the caller to choose the prober, not by the probers
  std::string Target;           // the caller passes the same text as the probe's target
  config::Duration Timeout{0};  // the caller derives the probe context's deadline from it
  TLSSettings TLSConfig;
  std::string StartTLS;  // the STARTTLS dialogue before the handshake; none when empty
  std::optional<config::URL> ProxyURL;  // the HTTPS prober's proxy; none: direct
  // The families of the addresses dialled: the target's, or the proxy's when there is
  // one (the proxy resolves the target's name then).
  AddressFamilies Families;
  // The caller probes every address of the target's name, each with settings whose
  // `Address` is set; read by the caller, not by the probers.
  bool ResolveAll = false;
  // When set, the IP address (an IPv6 one without brackets) dialled in place of the
  // target's host name, which still names the server for SNI and verification. Through
  // a proxy, the tunnel is asked for this address instead of the name.
  std::string Address = {};
  // The addresses that the probe must not dial (`ssl.probe_denied_addresses`), checked
  // after resolution; empty: any. Through a proxy, they bound the proxy's address and
  // the tunnel's target when that is an address; a name behind a proxy is the proxy's
  // to resolve.
  std::vector<config::IPRange> DeniedAddresses = {};
};

// The policy a module's `renegotiation` number selects: 1 once, 2 freely, and
// every other number never.
RenegotiationPolicy RenegotiationFromModule(std::int64_t value);

// The family that a module's `preferred_ip_protocol` names: kAny for none, kIPv4 for
// "ip4", kIPv6 for "ip6"; nothing for any other text, which makes the module unusable.
std::optional<IPFamily> PreferredFamilyFromModule(std::string_view value);

// The settings for probing `target` with `module`. The timeout is the module's
// when it is non-zero, else `default_timeout`, which each caller decides. The classic
// mode reads none of the module's TLS versions.
// REQUIRES: the module's preferred_ip_protocol is one that PreferredFamilyFromModule
// reads; callers refuse the module otherwise.
ProbeSettings NewProbeSettings(const config::ModuleConfig& module, std::string target,
                               config::Duration default_timeout,
                               SettingsMode mode = SettingsMode::kClassic);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_PROBE_SETTINGS_H_
