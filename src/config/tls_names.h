// The names that the web configuration gives TLS cipher suites and curves, which are
// those of Go's crypto/tls ("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "CurveP256"),
// and OpenSSL's names for the same.
#ifndef QUELLMARK_CONFIG_TLS_NAMES_H_
#define QUELLMARK_CONFIG_TLS_NAMES_H_

#include <optional>
#include <string>
#include <string_view>

namespace quellmark::config {

// OpenSSL's name of the cipher suite that Go calls `go_name` ("ECDHE-ECDSA-AES128-GCM-SHA256"),
// empty for a TLS 1.3 suite, which is not chosen by name (neither in Go nor here); none
// for a name that Go's tls.CipherSuites() does not list, its insecure suites included.
std::optional<std::string_view> OpenSSLCipherSuite(std::string_view go_name);

// Every cipher suite name, for messages, in Go's order.
std::string CipherSuiteNames();

// OpenSSL's name of the group that Go calls `go_name` ("P-256"); none for a name that
// the format does not list.
std::optional<std::string_view> OpenSSLGroup(std::string_view go_name);

// Every curve name, for messages: "CurveP256, CurveP384, CurveP521, X25519".
std::string CurveNames();

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_TLS_NAMES_H_
