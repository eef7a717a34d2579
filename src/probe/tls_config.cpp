#include "probe/tls_config.h"

#include "probe/host_port.h"

namespace quellmark::probe {

Result<TLSClientConfig> newTLSConfig(std::string_view target, const TLSSettings& settings) {
  TLSClientConfig config{
      .ServerName = settings.ServerName,
      .InsecureSkipVerify = settings.InsecureSkipVerify,
      .Renegotiation = settings.Renegotiation,
  };
  if (settings.ServerName.empty() && !target.empty()) {
    auto split = SplitHostPort(target);
    if (!split) return std::unexpected(split.error());
    config.ServerName = std::move(split->Host);
  }
  return config;
}

}  // namespace quellmark::probe
