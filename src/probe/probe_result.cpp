/*
 * Turns what OpenSSL holds on a connection into results that own their certificates through
 * reference counts, and builds the result of a successful or a failed probe.
 */
#include "probe/probe_result.h"

#include <openssl/x509.h>

#include <utility>

namespace quellmark::probe {

Certificate ShareCertificate(X509* certificate) {
  X509_up_ref(certificate);
  // The deleter gives back the reference just taken; the cast is needed because X509_free takes a
  // non-const pointer.
  return Certificate(certificate, [](const X509* held) { X509_free(const_cast<X509*>(held)); });
}

CertificateChain ShareCertificates(const STACK_OF(X509) * chain) {
  CertificateChain shared;
  // sk_X509_num gives -1 for a null stack, so the loop does not run.
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    shared.push_back(ShareCertificate(sk_X509_value(chain, i)));
  }
  return shared;
}

ProbeResult NewProbeResult(std::string prober, ConnectionState state) {
  ProbeResult result;
  result.Success = true;
  result.Prober = std::move(prober);
  result.Certificates = state.PeerCertificates;
  result.VerifiedChains = state.VerifiedChains;
  result.TLSVersion = state.Version;
  result.OCSPResponse = state.OCSPResponse;
  // Moved last, since the lines above still copy from `state`.
  result.ConnectionState = std::move(state);
  return result;
}

ProbeResult FailedProbeResult(std::string prober) {
  ProbeResult result;
  result.Prober = std::move(prober);
  return result;
}

}  // namespace quellmark::probe
