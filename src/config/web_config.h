// The web configuration: TLS and basic authentication on the exporter's own
// endpoints, in the YAML format that Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: server.crt
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//     min_version: TLS12
//   basic_auth_users:
//     prometheus: $2y$10$...
//
// Unlike the main configuration file, this one is read strictly: a field that is not
// one of these, a value of the wrong kind or a key given twice is an error. The file
// is read once, at set-up; the certificate files it names are read by ServerTLS.
#ifndef QUELLMARK_CONFIG_WEB_CONFIG_H_
#define QUELLMARK_CONFIG_WEB_CONFIG_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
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

struct WebConfig {
  std::optional<TLSServerConfig> TLSServer;  // none: plain HTTP
  // User name to bcrypt hash; empty: no authentication.
  std::map<std::string, std::string, std::less<>> BasicAuthUsers;
};

// Decodes the text of a web configuration whose relative paths are relative to
// `folder`, and checks that the settings go together: a certificate needs its key,
// verifying client certificates needs client_ca_file (and client_ca_file a
// client_auth_type that asks for a certificate), a file and its inline text are not
// both given, client_allowed_sans has a client_auth_type that requires a certificate,
// every cipher suite and curve name is Go's, every hash is bcrypt. Errors name
// the line where the file tells it:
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
