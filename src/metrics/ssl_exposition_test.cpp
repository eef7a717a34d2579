#include "metrics/ssl_exposition.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "metrics/exporter_registry.h"
#include "probe/test_certificates.h"

namespace quellmark::metrics {
namespace {

using probe::testing::CertFields;
using probe::testing::NewCertificate;

constexpr Format kFormats[] = {Format::kText, Format::kProtoDelimited, Format::kProtoText,
                               Format::kProtoCompactText};

// What the exposition must match: the families gathered one sample at a time and
// written by the generic writers.
std::string gathered(const MetricState& state, Format format) {
  MetricsRegistry registry;
  EXPECT_TRUE(registry.Register(NewSSLRegistry(state)));
  const auto families = registry.Gather();
  EXPECT_TRUE(families) << families.error().message();
  std::string out;
  EXPECT_TRUE(AppendExposition(out, format, families.value_or(std::vector<MetricFamily>{})));
  return out;
}

void expectSameAsGathered(const MetricState& state, std::string_view what) {
  const SSLExposition exposition(state);
  for (const Format format : kFormats) {
    std::string written = "kept";
    ASSERT_TRUE(exposition.Append(written, format));
    EXPECT_EQ(written, "kept" + gathered(state, format))
        << what << ", format " << static_cast<int>(format);
  }
}

// Certificates whose label values sort differently label by label, so that the
// label-name order of gathering and the key order of the state's maps disagree: the
// serial falls as the common name rises, every fifth one has no not-before time (so
// the two families of a pair have different certificates), and some names need
// escaping, are empty or are not UTF-8.
probe::CertificateChain awkwardCertificates() {
  const probe::testing::Key key = probe::testing::NewKey();
  probe::CertificateChain certificates;
  for (int i = 0; i < 40; ++i) {
    CertFields fields;
    fields.key = key;
    fields.serial = std::to_string(1000 - i);
    fields.issuer = {{NID_commonName, Sprintf("CA %d", i % 3)}};
    switch (i % 4) {
      case 0:
        fields.subject = {{NID_commonName, Sprintf("back\\slash \"%d\"\nline", i)}};
        break;
      case 1:
        fields.subject = {{NID_organizationalUnitName, "no common name"}};
        break;
      case 2:
        fields.issuer = {{NID_commonName, "R\xE9seau CA", V_ASN1_T61STRING}};
        fields.subject = {{NID_commonName, Sprintf("host-%02d", i)}};
        break;
      default:
        fields.subject = {{NID_commonName, Sprintf("host-%02d", 40 - i)}};
        fields.dns_names = {"a.example", Sprintf("b%d.example", i)};
        fields.emails = {"ops@example.net"};
        fields.ip_bytes = {std::string{10, 0, 0, static_cast<char>(i)}};
    }
    if (i % 5 == 0) fields.not_before = "00010101000000Z";
    certificates.push_back(NewCertificate(fields));
  }
  return certificates;
}

TEST(SSLExpositionTest, WritesWhatGatheringWritesInEveryFormat) {
  MetricState state;
  expectSameAsGathered(state, "before any probe");

  probe::ProbeResult result;
  result.Success = true;
  result.Prober = "https";
  result.TLSVersion = 0x0303;
  result.Certificates = awkwardCertificates();
  state.Collect(&result);
  expectSameAsGathered(state, "certificates sent");

  // Twelve chains, so that chain "10" sorts before chain "2".
  for (std::size_t i = 0; i + 3 <= result.Certificates.size(); i += 3) {
    result.VerifiedChains.push_back(
        {result.Certificates[i], result.Certificates[i + 1], result.Certificates[i + 2]});
  }
  state.Collect(&result);
  expectSameAsGathered(state, "certificates sent and verified");
}

TEST(SSLExpositionTest, FailsAsGatheringFails) {
  MetricState state;
  probe::ProbeResult result;
  result.Prober = "tcp\xff";  // not UTF-8: its sample cannot be exposed
  state.Collect(&result);
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(NewSSLRegistry(state)));
  const auto families = registry.Gather();
  ASSERT_FALSE(families);

  const SSLExposition exposition(state);
  for (const Format format : kFormats) {
    std::string out;
    const Status written = exposition.Append(out, format);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), families.error().message());
  }
}

}  // namespace
}  // namespace quellmark::metrics
