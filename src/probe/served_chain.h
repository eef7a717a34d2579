// The faults of the chain a server sends, as an operator would fix them on the
// server: found from the certificates alone and the chains that verified them, with
// nothing fetched from the network.
#ifndef QUELLMARK_PROBE_SERVED_CHAIN_H_
#define QUELLMARK_PROBE_SERVED_CHAIN_H_

#include <ctime>
#include <string>
#include <vector>

#include "probe/probe_result.h"

namespace quellmark::probe {

// The problems of `sent` (as sent, the peer's own certificate first), in this order,
// each at most once:
//   "expired_certificate_sent"  a sent certificate's NotAfter is before `now`;
//   "incomplete_chain"          verification succeeded, but every verified chain needs a
//                               certificate that was neither sent nor self-signed (an
//                               intermediate from the trust store); or it failed for
//                               lack of an issuer (`missing_issuer`);
//   "root_sent"                 a self-signed certificate was sent;
//   "unused_certificate"        verification succeeded and a sent certificate is in no
//                               verified chain;
//   "wrong_order"               a sent certificate after the first does not certify the
//                               one before it.
// `verified` is empty when verification failed.
std::vector<std::string> ServedChainProblems(const CertificateChain& sent,
                                             const std::vector<CertificateChain>& verified,
                                             bool missing_issuer, std::time_t now);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_SERVED_CHAIN_H_
