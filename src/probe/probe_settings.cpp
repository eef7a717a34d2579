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

std::optional<IPFamily> PreferredFamilyFromModule(std::string_view value) {
  if (value.empty()) return IPFamily::kAny;
  if (value == "ip4") return IPFamily::kIPv4;
  if (value == "ip6") return IPFamily::kIPv6;
  return std::nullopt;
}

ProbeSettings NewProbeSettings(const config::ModuleConfig& module, std::string target,
                               config::Duration default_timeout, SettingsMode mode) {
  const config::TLSConfig& tls = module.TLSConfig;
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
      .Families =
          AddressFamilies{
              .Preferred =
                  PreferredFamilyFromModule(module.PreferredIPProtocol).value_or(IPFamily::kAny),
              .Fallback = module.IPProtocolFallback,
          },
      .ResolveAll = module.ResolveAll,
  };
}

}  // namespace quellmark::probe
