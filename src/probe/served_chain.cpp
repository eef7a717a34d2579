/*
 * Names the faults of a sent chain by comparing it with the chains that verified it. Small
 * predicates each answer one question through OpenSSL, and ServedChainProblems applies them to
 * whole chains. The checks append as they run, so their order is the order of the result.
 */
#include "probe/served_chain.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace quellmark::probe {
namespace {

// For OpenSSL calls that take a non-const X509* because they cache parsed extensions in it. The
// pointer is borrowed and must not be freed.
X509* raw(const Certificate& certificate) { return const_cast<X509*>(certificate.get()); }

bool sameCertificate(const Certificate& a, const Certificate& b) {
  return X509_cmp(a.get(), b.get()) == 0;
}

// OpenSSL sets this flag from the names and key identifiers; the signature is not verified.
bool selfSigned(const Certificate& certificate) {
  return (X509_get_extension_flags(raw(certificate)) & EXFLAG_SS) != 0;
}

// X509_cmp_time returns 0 for a time it cannot read, which counts here as not expired.
bool expired(const Certificate& certificate, std::time_t now) {
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate.get());
  return not_after != nullptr && X509_cmp_time(not_after, &now) < 0;
}

bool wasSent(const CertificateChain& sent, const Certificate& certificate) {
  return std::ranges::any_of(
      sent, [&](const Certificate& each) { return sameCertificate(each, certificate); });
}

// Every certificate of the chain came from the server, or is a root that a server
// need not send.
bool servedWhole(const CertificateChain& chain, const CertificateChain& sent) {
  return std::ranges::all_of(chain, [&](const Certificate& certificate) {
    return wasSent(sent, certificate) || selfSigned(certificate);
  });
}

bool inSomeChain(const std::vector<CertificateChain>& chains, const Certificate& certificate) {
  return std::ranges::any_of(
      chains, [&](const CertificateChain& chain) { return wasSent(chain, certificate); });
}

}  // namespace

std::vector<std::string> ServedChainProblems(const CertificateChain& sent,
                                             const std::vector<CertificateChain>& verified,
                                             bool missing_issuer, std::time_t now) {
  std::vector<std::string> problems;
  if (std::ranges::any_of(sent, [now](const Certificate& c) { return expired(c, now); })) {
    problems.emplace_back("expired_certificate_sent");
  }
  // One chain served whole is enough. With leaf and A sent, and leaf-A-root and leaf-B-root
  // verified, the first needs only the self-signed root, so nothing is reported even though B was
  // not sent.
  const bool incomplete = verified.empty()
                              ? missing_issuer
                              : std::ranges::none_of(verified, [&](const CertificateChain& chain) {
                                  return servedWhole(chain, sent);
                                });
  if (incomplete) problems.emplace_back("incomplete_chain");
  if (std::ranges::any_of(sent, selfSigned)) problems.emplace_back("root_sent");
  // Without the test for an empty `verified`, a failed verification would make each sent
  // certificate look unused.
  if (!verified.empty() &&
      std::ranges::any_of(sent, [&](const Certificate& c) { return !inSomeChain(verified, c); })) {
    problems.emplace_back("unused_certificate");
  }
  // For leaf, root, intermediate, i = 1 already fails, since the root did not issue the leaf.
  for (std::size_t i = 1; i < sent.size(); ++i) {
    if (X509_check_issued(raw(sent[i]), raw(sent[i - 1])) != X509_V_OK) {
      problems.emplace_back("wrong_order");
      break;
    }
  }
  return problems;
}

}  // namespace quellmark::probe
