// The handshake's chain verification and the search for other verified chains,
// remembered.
//
// Most probes meet a chain they have verified before: the same target, probed again,
// sends the same certificates. Verifying them again costs a signature check per link,
// a large share of a probe's CPU, and gives the same chain as long as nothing it
// depends on has changed: the certificates as sent and in their order, the name or
// address checked, the verification settings, the trust store, and the time, as far as
// the validity of the chain's certificates goes. So a successful verification is kept
// for the trust store it used (freed with it), under a digest of the certificates and
// the settings, and stands for a fresh one while every certificate of its chain is
// within its validity. A remembered chain is made of the connection's own certificates
// at the positions that the fresh verification took, and of the same trust anchors,
// so that it is the chain the fresh one would give. A failed verification is never
// kept: it is made afresh each time, error and all.
//
// Safe from any thread: each trust store's memory is guarded by a lock of its own,
// held only to look up or keep an entry.
#ifndef QUELLMARK_PROBE_VERIFICATION_CACHE_H_
#define QUELLMARK_PROBE_VERIFICATION_CACHE_H_

#include <openssl/types.h>

#include <vector>

#include "probe/probe_result.h"

namespace quellmark::probe {

// Verifies the peer's chain of `store` (set up by libssl for a handshake) as OpenSSL's
// own verification followed by VerifyAnotherPath (verified_chains.h) would, leaving
// `store` with the same verified chain and error; true when it verifies.
bool VerifyPeerChain(X509_STORE_CTX* store);

// The verified chains of `ssl`, a client connection of the shared context
// (tls_client.h) after a successful handshake: the chain the handshake verified
// first, then every other path that verifies (OtherPaths, verified_chains.h). Empty
// when the connection skipped verification. The other paths are remembered too: for
// the same certificates, settings and trust store they are searched and verified again
// only when the chain they were found beside differs, or when one of their
// certificates has since entered or left its validity, the only way that time changes
// how a path verifies.
std::vector<CertificateChain> VerifiedChains(SSL* ssl);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_VERIFICATION_CACHE_H_
