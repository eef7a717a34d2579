// What the certificate families show of one certificate: its label values, its identity
// and its validity times.
#ifndef QUELLMARK_METRICS_CERT_LABELS_H_
#define QUELLMARK_METRICS_CERT_LABELS_H_

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/probe_result.h"

namespace quellmark::metrics {

// The seven label values of `cert`, in the order of the certificate families' label
// names: serial_no, issuer_cn, cn, dnsnames, ips, emails, ou. Lists are joined with ","
// in certificate order. Bytes that are not valid UTF-8 (a T61String name passes through
// as it is encoded) become U+FFFD, so every value can be exported.
std::vector<std::string> labelValues(const X509& cert);

// The IP addresses of the subject-alternative-name extension joined with ",": IPv4 and
// IPv4-mapped IPv6 in dotted decimal, every other IPv6 address in RFC 5952 form.
std::string ipAddresses(const X509& cert);

// Whether some certificate of `certs` has the identity of `cert`: the same serial text
// and issuer common name, byte for byte.
bool contains(const probe::CertificateChain& certs, const X509& cert);

// `certs` without every certificate whose identity an earlier one has; order kept.
probe::CertificateChain uniq(const probe::CertificateChain& certs);

// Unix seconds of an ASN.1 time, a fraction dropped toward the earlier second; nullopt
// when the time cannot be read.
std::optional<std::int64_t> unixSeconds(const ASN1_TIME& time);

// Unix seconds of 0001-01-01T00:00:00Z, the value of a time that is absent.
inline constexpr std::int64_t kZeroTimeUnixSeconds = -62135596800;

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_CERT_LABELS_H_
