/*
 * Translates a module of the configuration into the settings of one probe, with the mode deciding
 * whether the module's own TLS options count.
 */
#include "probe/probe_settings.h"

#include <utility>

namespace quellmark::probe {

RenegotiationPolicy RenegotiationFromModule(std::int64_t value) {
  switch (value) {
    case 1:
      return RenegotiationPolicy::kOnce;
    case 2:
      return RenegotiationPolicy::kFreely;
    default:
      return RenegotiationPolicy::kNever;
  }
}

ProbeSettings NewProbeSettings(const config::ModuleConfig& module, std::string target,
                               config::Duration default_timeout, SettingsMode mode) {
  const config::TLSConfig& tls = module.TLSConfig;
  // In the classic mode ModuleOptions is false and both version bounds are empty, while the file
  // paths are still copied; whoever uses them must look at ModuleOptions first.
  const bool per_target = mode == SettingsMode::kPerTarget;
  return ProbeSettings{
      .Prober = module.Prober,
      .Target = std::move(target),
      .Timeout = module.Timeout != config::Duration::zero() ? module.Timeout : default_timeout,
      .TLSConfig =
          TLSSettings{
              .CAFile = tls.CAFile,
              .CertFile = tls.CertFile,
              .KeyFile = tls.KeyFile,
              .ServerName = tls.ServerName,
              .InsecureSkipVerify = tls.InsecureSkipVerify,
              .Renegotiation = RenegotiationFromModule(tls.Renegotiation),
              .ModuleOptions = per_target,
              .MinVersion = per_target ? tls.MinVersion : "",
              .MaxVersion = per_target ? tls.MaxVersion : "",
          },
      .StartTLS = module.TCP.StartTLS,
      .ProxyURL = module.HTTPS.ProxyURL,
  };
}

}  // namespace quellmark::probe
