/*
 * Turns a probe's TLS settings and target into the configuration its connection is built from, and
 * tells the context store which module contexts a new configuration still names. Both paths derive
 * a module's options through the same function, so the options retained compare equal to those a
 * probe asks for. Errors in the settings come back as results before any connection is opened.
 */
#include "probe/tls_config.h"

#include <optional>
#include <set>

#include "base/ascii.h"
#include "base/format.h"
#include "probe/failure_reasons.h"
#include "probe/host_port.h"

namespace quellmark::probe {
namespace {

// A bound as the module writes it; `fallback` when it writes none.
Result<config::TLSVersion> versionBound(std::string_view key, const std::string& name,
                                        config::TLSVersion fallback) {
  if (name.empty()) return fallback;
  const std::optional<config::TLSVersion> version = config::ParseTLSVersion(name);
  if (!version) {
    return Fail(Sprintf("tls: unknown %s %q (one of %s)", key, name, config::TLSVersionNames()),
                key == "min_version" ? reasons::kUnknownMinVersion : reasons::kUnknownMaxVersion);
  }
  return *version;
}

// The options of the module's own context, or none when it changes nothing of the
// shared one.
Result<std::optional<ClientOptions>> moduleOptions(const TLSSettings& settings) {
  ClientOptions options{
      .CAFile = settings.CAFile,
      .CertFile = settings.CertFile,
      .KeyFile = settings.KeyFile,
  };
  // A bound left unset keeps the default in ClientOptions, and the check below sees that default:
  // max_version TLS11 alone fails, because the least stays at TLS12.
  auto least = versionBound("min_version", settings.MinVersion, options.MinVersion);
  if (!least) return std::unexpected(least.error());
  auto greatest = versionBound("max_version", settings.MaxVersion, options.MaxVersion);
  if (!greatest) return std::unexpected(greatest.error());
  if (*least > *greatest) {
    const std::string crossed =
        Sprintf("min_version %s is above max_version %s", config::TLSVersionName(*least),
                config::TLSVersionName(*greatest));
    return Fail("tls: " + crossed, Reason(kCrossedVersionsReasons, crossed));
  }
  options.MinVersion = *least;
  options.MaxVersion = *greatest;
  // Compares values, not which settings were written, so a module that spells out the default
  // versions and names no files still uses the shared context.
  if (options == ClientOptions{}) return std::nullopt;
  return options;
}

// The module's own context, or none when it changes nothing of the shared one.
Result<ClientContext> moduleContext(const TLSSettings& settings) {
  auto options = moduleOptions(settings);
  if (!options) return std::unexpected(options.error());
  // The outer result holds an error, the inner optional says whether there are options; a null
  // context makes NewClientSSL take the shared one.
  if (!*options) return nullptr;
  return ModuleClientContext(**options);
}

}  // namespace

Result<TLSClientConfig> newTLSConfig(std::string_view target, const TLSSettings& settings) {
  TLSClientConfig config{
      .ServerName = settings.ServerName,
      .InsecureSkipVerify = settings.InsecureSkipVerify,
      .Renegotiation = settings.Renegotiation,
      .Context = nullptr,
  };
  // With both name and target empty the name stays empty, and a verifying handshake then fails for
  // want of an identity to check.
  if (settings.ServerName.empty() && !target.empty()) {
    auto split = SplitHostPort(target);
    if (!split) return std::unexpected(split.error());
    config.ServerName = std::move(split->Host);
  } else if (ContainsASCIIControl(config.ServerName)) {
    // SNI and the certificate check read the name as a C string, where a NUL ends it.
    return Fail(Sprintf("tls: invalid control character in server name %q", config.ServerName),
                reasons::kControlInServerName);
  }
  if (settings.ModuleOptions) {
    auto context = moduleContext(settings);
    if (!context) return std::unexpected(context.error());
    config.Context = std::move(*context);
  }
  return config;
}

void RetainModuleContexts(const config::Config& config) {
  std::set<ClientOptions> named;
  for (const auto& [name, module] : config.SSL.Modules) {
    const ProbeSettings settings =
        NewProbeSettings(module, "", kDefaultProbeTimeout, SettingsMode::kPerTarget);
    // A module whose options are invalid is passed over, as it can have no context to keep;
    // modules with equal options collapse into one entry.
    if (auto options = moduleOptions(settings.TLSConfig); options && *options) {
      named.insert(**options);
    }
  }
  RetainClientContexts(named);
}

}  // namespace quellmark::probe
