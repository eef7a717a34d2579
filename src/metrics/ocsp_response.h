// Reading a stapled OCSP response (RFC 6960) for what the OCSP families show.
#ifndef QUELLMARK_METRICS_OCSP_RESPONSE_H_
#define QUELLMARK_METRICS_OCSP_RESPONSE_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace quellmark::metrics {

// The single response's status and the response's times as Unix seconds; a time the
// response does not carry is kZeroTimeUnixSeconds.
struct OCSPResponse {
  int status = 0;  // 0 good, 1 revoked, 2 unknown
  std::int64_t produced_at = 0;
  std::int64_t this_update = 0;
  std::int64_t next_update = 0;
  std::int64_t revoked_at = 0;
};

// Parses `der` without a certificate or issuer to match it against. Fails unless it is
// exactly one DER OCSPResponse with a successful status and a basic response that holds
// one single response with no critical extension and a CertID hashed with SHA-1, -256,
// -384 or -512; when certificates are embedded, the first must verify the signature.
// Nothing ties the response to a peer, and without embedded certificates the signature
// is not checked.
Result<OCSPResponse> ParseOCSPResponse(std::string_view der);

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_OCSP_RESPONSE_H_
