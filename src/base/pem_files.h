// The PEM files that a TLS context is made from: a certificate with its chain, its
// private key, and certificates to trust. Shared by the exporter's own listener and
// the probes' client. Errors name the configuration key and the path:
//   cert_file /etc/x/server.crt: no certificate in PEM form
//   key_file /etc/x/server.key does not match the certificate of cert_file ...
// A private key protected by a pass phrase is refused, never asked for on a terminal
// that a service does not have.
#ifndef QUELLMARK_BASE_PEM_FILES_H_
#define QUELLMARK_BASE_PEM_FILES_H_

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quellmark {

struct X509Free {
  void operator()(X509* cert) const;
};
using X509Pointer = std::unique_ptr<X509, X509Free>;

// The certificate of `path` (the key `cert_file`) and the certificates after it, which
// are sent with it as its chain, become the context's own.
Status UseCertificateChain(SSL_CTX* ctx, const std::string& path);

// The unencrypted key of `path` (the key `key_file`) becomes the context's; it must
// match the certificate already in use, read from `cert_path`.
Status UsePrivateKey(SSL_CTX* ctx, const std::string& path, const std::string& cert_path);

// Every certificate of `path` (the key `field`); fails when there is none.
Result<std::vector<X509Pointer>> ReadPEMCertificates(std::string_view field,
                                                     const std::string& path);

// As the three above, from PEM text that a configuration gives inline under the key
// `field` (`cert`, `key`, `client_ca`) instead of a file. Messages name the key, never
// the text: a key's text is a secret. `cert_source` names where the certificate in
// use came from, as messages write it ("cert_file /etc/x/server.crt" or "cert").
Status UseCertificateChainText(SSL_CTX* ctx, std::string_view field, std::string_view text);
Status UsePrivateKeyText(SSL_CTX* ctx, std::string_view field, std::string_view text,
                         std::string_view cert_source);

// As UsePrivateKey, for a certificate from `cert_source` (an inline `cert`).
Status UsePrivateKeyFile(SSL_CTX* ctx, const std::string& path, std::string_view cert_source);
Result<std::vector<X509Pointer>> ParsePEMCertificates(std::string_view field,
                                                      std::string_view text);

}  // namespace quellmark

#endif  // QUELLMARK_BASE_PEM_FILES_H_
