// The certificate families' labels of a certificate as a peer may send it.
#include <openssl/x509.h>

#include <memory>

#include "fuzz/fuzz_check.h"
#include "metrics/cert_labels.h"

using quellmark::fuzz::Expect;
namespace metrics = quellmark::metrics;

namespace {

// Whether `text` is well-formed UTF-8 (the exposition refuses anything else).
bool isUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // Checked before the loop below, so that text[i + k] stays in bounds when the text ends inside
    // a sequence.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
      // 0xE9.
      code = code << 6 | (next & 0x3f);
    }
    // Indexed by length: the smallest code that needs that many bytes, so overlong forms fail. C0
    // 80 decodes to 0, below 0x80; F4 90 80 80 gives 0x110000, above the upper bound.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // d2i_X509 advances the pointer it is given, hence this copy. Bytes after the certificate do not
  // make it fail.
  const unsigned char* der = data;
  std::shared_ptr<const X509> cert(d2i_X509(nullptr, &der, static_cast<long>(size)), X509_free);
  if (!cert) return 0;

  const auto labels = metrics::labelValues(*cert);
  Expect(labels.size() == 7, "not seven label values");
  for (const auto& value : labels) Expect(isUTF8(value), "a label value that is not UTF-8");
  Expect(isUTF8(metrics::ipAddresses(*cert)), "IP addresses that are not UTF-8");

  // Both entries share one X509, so uniq has to fold them into one.
  const quellmark::probe::CertificateChain chain{cert, cert};
  Expect(metrics::contains(chain, *cert), "a chain does not contain its own certificate");
  Expect(metrics::uniq(chain).size() == 1, "the same certificate twice is not one");

  // The result is dropped: the conversion only has to survive whatever time the certificate holds.
  if (const ASN1_TIME* not_before = X509_get0_notBefore(cert.get())) {
    metrics::unixSeconds(*not_before);
  }
  if (const ASN1_TIME* not_after = X509_get0_notAfter(cert.get())) {
    metrics::unixSeconds(*not_after);
  }
  return 0;
}
