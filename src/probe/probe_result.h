// The outcome of a successful probe, and the TLS connection state it is made from.
#ifndef QUELLMARK_PROBE_PROBE_RESULT_H_
#define QUELLMARK_PROBE_PROBE_RESULT_H_

#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quellmark::probe {

// A parsed certificate, shared read-only between a result and whoever copies from
// it; safe to read from any thread.
using Certificate = std::shared_ptr<const X509>;
using CertificateChain = std::vector<Certificate>;

// Shares a certificate that OpenSSL holds: takes a reference of its own.
Certificate ShareCertificate(X509* certificate);

// The same for every certificate of `chain`, in its order; empty for none.
CertificateChain ShareCertificates(const STACK_OF(X509) * chain);

// The TLS client's report on one connection.
struct ConnectionState {
  std::uint16_t Version = 0;      // wire code: 0x0303 TLS 1.2, 0x0304 TLS 1.3
  std::uint16_t CipherSuite = 0;  // IANA code
  bool DidResume = false;
  std::string NegotiatedProtocol;     // ALPN; always empty, since none is offered
  std::string ServerName;             // the server name the client used for SNI and verification
  CertificateChain PeerCertificates;  // as sent, the peer's own certificate first
  std::vector<CertificateChain> VerifiedChains;          // empty when verification was skipped
  std::vector<std::string> SignedCertificateTimestamps;  // from the TLS extension, raw
  std::string OCSPResponse;  // stapled, DER as received; empty when none
  std::string TLSUnique;     // the first Finished message; empty in TLS 1.3
};

struct ProbeDiagnostics;  // probe_trace.h

// Returned by a successful probe. The caller owns it; a failed probe returns an
// error and no result.
struct ProbeResult {
  bool Success = false;
  std::string Prober;  // "tcp" or "https"
  CertificateChain Certificates;
  std::vector<CertificateChain> VerifiedChains;
  std::uint16_t TLSVersion = 0;
  std::string OCSPResponse;
  probe::ConnectionState ConnectionState;
  // What the probe told of itself, for the families that show it; none unless asked
  // for (Diagnosed).
  std::shared_ptr<const ProbeDiagnostics> Diagnostics;
};

// The successful result of `prober` for a connection in `state`.
ProbeResult NewProbeResult(std::string prober, ConnectionState state);

// What stands for a probe that returned an error: not successful, the prober's name,
// nothing else.
ProbeResult FailedProbeResult(std::string prober);

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_PROBE_RESULT_H_
