// The web configuration: TLS and basic authentication on the exporter's own
// endpoints, in the YAML format that Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: server.crt
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//     min_version: TLS12
//     max_version: TLS13
//     prefer_server_cipher_suites: true
//   http_server_config:
//     http2: true
//     headers:
//       X-Frame-Options: deny
//   rate_limit:
//     interval: 1s
//     burst: 100
//   basic_auth_users:
//     prometheus: $2y$10$...
//
// Unlike the main configuration file, this one is read strictly: a field that is not
// one of these, a value of the wrong kind or a key given twice is an error. The file
// is read once, at set-up; the certificate files it names are read by ServerTLS.
#ifndef QUELLMARK_CONFIG_WEB_CONFIG_H_
#define QUELLMARK_CONFIG_WEB_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/tls_version.h"

namespace quellmark::config {

// Which certificate a client must show, by the names the format uses.
enum class ClientAuth {
  kNoClientCert,                // none is asked for
  kRequestClientCert,           // asked for, neither required nor verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // verified against client_ca_file when one is sent
  kRequireAndVerifyClientCert,  // required and verified against client_ca_file
};

struct TLSServerConfig {
  // Paths as the file gives them, made absolute against the file's folder.
  std::string CertFile;  // the certificate, then any intermediates, in PEM
  std::string KeyFile;   // its private key, in PEM, unencrypted
  ClientAuth ClientAuthType = ClientAuth::kNoClientCert;
  std::string ClientCAFile;  // the roots that client certificates are verified against
  TLSVersion MinVersion = TLSVersion::kTLS12;
  TLSVersion MaxVersion = TLSVersion::kTLS13;  // never below MinVersion
  // The server's order of cipher suites decides (SSL_OP_CIPHER_SERVER_PREFERENCE).
  bool PreferServerCipherSuites = true;
  // The inline alternatives to the three files: PEM text as the file gives it, fixed
  // for the life of the process. At most one of each pair (CertFile or Cert, ...) is
  // set. Key is a secret: no message, log line or error ever shows it.
  std::string Cert;
  std::string Key;
  std::string ClientCA;
  // A client certificate must carry one of these as a DNS name, e-mail address, IP
  // address or URI, compared exactly; empty: any certificate that passes
  // ClientAuthType.
  std::vector<std::string> ClientAllowedSANs;
  // Go's names (config/tls_names.h), each one known; empty: OpenSSL's defaults.
  std::vector<std::string> CipherSuites;      // for TLS 1.2 and below
  std::vector<std::string> CurvePreferences;  // in order of preference
};

// http_server_config.
struct HTTPServerConfig {
  // Read and kept, and nothing else: the endpoints speak HTTP/1.1 whatever it says.
  bool HTTP2 = true;
  // Set on every answer, in the file's order: only the five security headers that the
  // format allows, none with an empty value (the format's "unset if blank").
  std::vector<std::pair<std::string, std::string>> Headers;
};

// rate_limit: a bucket of Burst requests that gains one every Interval. Only given
// when the interval is not zero, which in the format leaves the limit off.
struct RateLimitConfig {
  // Below zero: no limit, as the format's reference takes a rate of one request per
  // negative interval for an infinite one.
  std::chrono::nanoseconds Interval{0};
  // Below one: every request is refused.
  std::int64_t Burst = 0;
};

struct WebConfig {
  std::optional<TLSServerConfig> TLSServer;  // none: plain HTTP
  // User name to bcrypt hash; empty: no authentication.
  std::map<std::string, std::string, std::less<>> BasicAuthUsers;
  HTTPServerConfig HTTPServer;
  std::optional<RateLimitConfig> RateLimit;  // none: the file sets no limit
  // tls_server_config has fields, but none that turns TLS on: plain HTTP is served,
  // as the format has it, which its writer may not have meant.
  bool TLSSettingsWithoutTLS = false;
};

// Decodes the text of a web configuration whose relative paths are relative to
// `folder`, and checks that the settings go together: a certificate needs its key,
// client_ca_file needs a client_auth_type that asks for a certificate, a file and its
// inline text are not both given, client_allowed_sans has a client_auth_type that
// requires a certificate, every cipher suite and curve name is Go's, min_version is
// not above max_version, every hash is bcrypt, every header may be set. An empty
// file, a null section and a tls_server_config that names no certificate, key,
// client roots or client_auth_type set nothing (plain HTTP, no authentication); a
// client_auth_type that verifies without client roots verifies against the system's
// roots. Errors name the line where the file tells it:
//   line 3: unknown field "cert_fil" in tls_server_config
//   tls_server_config: key_file is missing
//   basic_auth_users: user "bob": the password hash is not a bcrypt hash ...
// A hash never appears in a message.
Result<WebConfig> DecodeWebConfig(std::string_view text, std::string_view folder);

// Reads the file at `path` and decodes it as above. The file must be a regular file of
// at most 4 MiB: a FIFO would hold the start until a writer came, and a device such
// as /dev/zero would never end ("read PATH: not a regular file", "read PATH: File too
// large").
Result<WebConfig> LoadWebConfig(const std::string& path);

// Whether `hash` has the form of a bcrypt hash: "$2a$", "$2b$" or "$2y$", a cost from
// 04 to 31, "$" and 53 characters of bcrypt's base-64 alphabet.
bool IsBcryptHash(std::string_view hash);

// The name of a client_auth_type, as the file writes it.
std::string_view ClientAuthName(ClientAuth type);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_WEB_CONFIG_H_
