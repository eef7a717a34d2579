#include "probe/tls_config.h"

#include "base/ascii.h"
#include "base/format.h"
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
  } else if (ContainsASCIIControl(config.ServerName)) {
    // SNI and the certificate check read the name as a C string, where a NUL ends it.
    return Fail(Sprintf("tls: invalid control character in server name %q", config.ServerName));
  }
  return config;
}

}  // namespace quellmark::probe
