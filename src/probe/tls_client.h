// The TLS client that both probers use, as its peers see it: TLS 1.3 and 1.2 unless
// a module's options (client_contexts.h) say otherwise; a ClientHello that asks for a
// stapled OCSP response and for signed certificate timestamps, with the extended
// master secret and secure renegotiation offered and no ALPN; no finite-field
// Diffie-Hellman (no DHE suites, no ffdhe groups), whose cost the server would choose;
// an empty certificate list when the server asks for one, unless the module's options
// name a client certificate; no session cache, so every connection makes a full
// handshake. A server certificate whose key costs too much to use (peer_key.h) fails
// the handshake, verification on or off.
// Unless a probe turns verification off, the peer's chain is verified against the
// system trust store (or the module's CA file) and its certificate against the server
// name (see peer_name.h).
//
// Loading the trust store costs tens of milliseconds, so one OpenSSL context holding
// it is made once, at the first use, and shared read-only by every connection; what
// differs between probes is set on each connection's own SSL object. A module with
// options of its own has a context of its own (client_contexts.h), which shares the
// system trust store of that one unless the module names a CA file.
#ifndef QUELLMARK_PROBE_TLS_CLIENT_H_
#define QUELLMARK_PROBE_TLS_CLIENT_H_

#include <openssl/types.h>

#include <memory>

#include "base/error.h"
#include "probe/tls_config.h"

namespace quellmark::probe {

// Makes the shared context now, loading the trust store from the default CA files
// and directories, or from SSL_CERT_FILE and SSL_CERT_DIR as they are set at this
// moment. Later calls do nothing but return the first call's outcome. Call it once
// at start-up so that no probe waits for it; safe from any thread.
Status LoadTrustStore();

struct SSLDeleter {
  void operator()(SSL* ssl) const;
};
using SSLHandle = std::unique_ptr<SSL, SSLDeleter>;

// A context made afresh for `options`, reading their files: trust in the CA file's
// certificates only (no system store), the client certificate with its chain and key,
// the version bounds (below TLS 1.2 with OpenSSL's security level 0, for SHA-1
// signatures). Fails with "tls: cannot load CA file: ...", "tls: cannot load client
// certificate: ..." (a pass phrase on the key is refused, never asked for), or when
// the shared context cannot be made. Safe from any thread.
Result<ClientContext> NewClientContext(const ClientOptions& options);

// A client SSL object for one connection, set up from `config` over its context (the
// shared one when it names none): the server name for SNI and for the certificate
// check, the verification switch. It has no BIOs yet; the renegotiation policy is the
// driver's to enforce (tls_connection.h). Fails when the shared context cannot be made.
Result<SSLHandle> NewClientSSL(const TLSClientConfig& config);

// The error queue's latest entry as text, such as "certificate verify failed"; empty
// when the queue holds none. Clears the queue.
std::string TakeSSLErrorText();

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_TLS_CLIENT_H_
