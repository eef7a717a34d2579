// TLS protocol versions as configuration files name them ("TLS10" ... "TLS13"), shared
// by the exporter's own listener and the probes' client.
#ifndef QUELLMARK_CONFIG_TLS_VERSION_H_
#define QUELLMARK_CONFIG_TLS_VERSION_H_

#include <optional>
#include <string>
#include <string_view>

namespace quellmark::config {

enum class TLSVersion { kTLS10, kTLS11, kTLS12, kTLS13 };

// The version that `name` names exactly ("TLS12"); none for any other text.
std::optional<TLSVersion> ParseTLSVersion(std::string_view name);

std::string_view TLSVersionName(TLSVersion version);

// Every name, for messages: "TLS10, TLS11, TLS12, TLS13".
std::string TLSVersionNames();

// The version's protocol number as OpenSSL's version bounds take it (TLS1_2_VERSION).
int OpenSSLVersion(TLSVersion version);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_TLS_VERSION_H_
