// The records that the configuration file fills, and the built-in defaults.
//
// Field names follow the configuration keys: `MetricsPath` is `metrics_path`. The
// ssl section has no defaults: its readers always decode into a fresh record.
#ifndef QUELLMARK_CONFIG_CONFIG_H_
#define QUELLMARK_CONFIG_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_range.h"
#include "log/log_config.h"

namespace quellmark::config {

// Where the configuration file is unless the command line names another.
inline constexpr std::string_view kDefaultConfigPath = "/etc/kelda-exporter/quellmark.yaml";

using Duration = std::chrono::nanoseconds;

// User information of a URL. The file can name neither a user nor a password, but a
// `user` mapping makes it present (and empty), which a proxy connection honours.
struct UserInfo {
  std::string Username;
  std::optional<std::string> Password;
};

// A URL given as a mapping of its parts.
struct URL {
  std::string Scheme;
  std::string Opaque;
  std::optional<UserInfo> User;
  std::string Host;  // host name or address, with ":port" when needed
  std::string Path;
  std::string RawPath;
  bool OmitHost = false;
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;
};

// The files and versions take effect in the per-target mode only. The versions are
// kept as written ("TLS12", config/tls_version.h; empty for the default) and are
// checked where a probe is set up, so that a wrong name fails that module's probes
// rather than the whole file.
struct TLSConfig {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;
  bool InsecureSkipVerify = false;
  std::int64_t Renegotiation = 0;
  // Initialized, so that designated initializers of the record may leave them out.
  std::string MinVersion{};
  std::string MaxVersion{};
};

struct TCPProbe {
  std::string StartTLS;
};

struct HTTPSProbe {
  std::optional<URL> ProxyURL;  // none when the key is absent or null
};

struct ModuleConfig {
  std::string Prober;
  Duration Timeout{0};  // 0 means the caller's default
  std::string Target;
  config::TLSConfig TLSConfig;
  TCPProbe TCP;
  HTTPSProbe HTTPS;
  // Read in the per-target mode only; the classic mode leaves them as they are here.
  std::string PreferredIPProtocol;  // "ip4" or "ip6"; empty: the resolver's order
  bool IPProtocolFallback = true;   // whether the other family is tried after it
  bool ResolveAll = false;          // one probe per address of the target's name
};

struct TargetConfig {
  std::string Name;
  std::string URL;
  std::string Module;
};

struct SSLConfig {
  std::string DefaultModule;
  std::vector<TargetConfig> Targets;
  std::map<std::string, ModuleConfig> Modules;
  // Patterns ("HOST:PORT") of the targets that /probe may reach; none when the key is
  // absent, which lets every target through. A null value is an empty list, which
  // lets none through.
  std::optional<std::vector<std::string>> ProbeAllowedTargets;
  // The addresses and ranges that no probe dials, whatever name led to them; empty
  // (absent or null) denies none.
  std::vector<IPRange> ProbeDeniedAddresses;
  // How long the per-target sweeps wait between them; none when the key is absent.
  // Read in the per-target mode only.
  std::optional<Duration> Interval;
};

// The whole file.
struct Config {
  log::Config Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
  // Every target's own series, labelled, instead of the one state that the latest
  // results leave; read once, at set-up.
  bool PerTarget = false;
  // The web configuration (TLS and basic auth on the exporter's own endpoints); empty
  // for none. Read once, at set-up; relative to the configuration file's folder.
  std::string WebConfigFile;
  SSLConfig SSL;
};

// The exporter settings: two top-level keys of the same file.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The built-in defaults: the logging section, the address, the port, the metrics
// path and the classic mode (per_target false).
Config DefaultConfig();

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_CONFIG_H_
