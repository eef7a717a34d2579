// Every chain that verification can build from the peer's certificate to a trusted
// root, not only the one that OpenSSL picked during the handshake.
#ifndef QUELLMARK_PROBE_VERIFIED_CHAINS_H_
#define QUELLMARK_PROBE_VERIFIED_CHAINS_H_

#include <openssl/types.h>

#include <vector>

#include "probe/probe_result.h"

namespace quellmark::probe {

// The verified chains of `ssl`, a client connection of the shared context
// (tls_client.h) after a successful handshake: the chain the handshake verified
// first, then every other path from the peer's certificate through the certificates
// it sent and those of the trust store to a self-signed trusted root, each of which
// has passed verification of its own with the connection's parameters (time,
// purpose, name). Empty when the connection skipped verification.
std::vector<CertificateChain> VerifiedChains(SSL* ssl);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_VERIFIED_CHAINS_H_
