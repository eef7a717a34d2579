// Every chain that verification can build from the peer's certificate to a trust
// anchor, not only the one that OpenSSL picks.
//
// OpenSSL follows one issuer per step, the first valid one the peer sent, and never
// tries another: a peer that sends two certificates for its intermediate, one leading
// to a trusted root and one not, fails when the wrong one comes first, and one whose
// chain verifies along two roots shows only one. It also accepts only a self-signed
// anchor, so a trust store that holds an intermediate refuses the chains that end
// there. Here a depth-first search walks every path from the peer's certificate
// through the certificates it sent to a certificate of the trust store, which is an
// anchor whether self-signed or not: an issuer found in the store ends the path, one
// the peer sent continues it. A candidate must carry the issuer's name and key
// identifier. Each path found is then verified on its own, as it is, with the
// connection's parameters (time, purpose, name, security level).
#ifndef QUELLMARK_PROBE_VERIFIED_CHAINS_H_
#define QUELLMARK_PROBE_VERIFIED_CHAINS_H_

#include <openssl/types.h>

#include <vector>

#include "probe/probe_result.h"

namespace quellmark::probe {

// For the handshake's verification, once OpenSSL's own chain of `store` has failed:
// makes the first other path that verifies the verified chain of `store` and clears
// its error. Leaves `store` alone and returns false when there is none.
bool VerifyAnotherPath(X509_STORE_CTX* store);

// A path of the search other than the chain the handshake verified, and whether it
// verifies on its own.
struct OtherPath {
  CertificateChain Certificates;
  bool Verifies = false;
};

// Every path that the search finds for `ssl`, a client connection of the shared
// context (tls_client.h) after a successful handshake, besides `verified`, the
// (non-empty) chain the handshake verified: in the order of the search, each verified
// on its own, those that fail included.
std::vector<OtherPath> OtherPaths(SSL* ssl, STACK_OF(X509) * verified);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_VERIFIED_CHAINS_H_
