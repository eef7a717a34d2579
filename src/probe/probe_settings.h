// The settings of one probe: which prober runs, where it connects, how long it may
// take and how its TLS client behaves. A caller builds them from a module of the
// configuration and hands them to a prober by value; each probe owns its copy.
#ifndef QUELLMARK_PROBE_PROBE_SETTINGS_H_
#define QUELLMARK_PROBE_PROBE_SETTINGS_H_

#include <optional>
#include <string>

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

struct ProbeSettings {
  std::string Prober;           // read by the caller to choose the prober, not by the probers
  std::string Target;           // the caller passes the same text as the probe's target
  config::Duration Timeout{0};  // the caller derives the probe context's deadline from it
  TLSSettings TLSConfig;
  std::string StartTLS;  // the STARTTLS dialogue before the handshake; none when empty
  std::optional<config::URL> ProxyURL;  // the HTTPS prober's proxy; none: direct
};

// The policy a module's `renegotiation` number selects: 1 once, 2 freely, and
// every other number never.
RenegotiationPolicy RenegotiationFromModule(std::int64_t value);

// The settings for probing `target` with `module`. The timeout is the module's
// when it is non-zero, else `default_timeout`, which each caller decides. The classic
// mode reads none of the module's TLS versions.
ProbeSettings NewProbeSettings(const config::ModuleConfig& module, std::string target,
                               config::Duration default_timeout,
                               SettingsMode mode = SettingsMode::kClassic);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_PROBE_SETTINGS_H_
