/*
 * Checks what a scrape shows of collected probe results. A result goes into a MetricState through
 * Collect, or straight into GatherOneProbe; the gathered families are then flattened by render to
 * one text line per sample, so that one expectation fixes names, labels, values and order
 * together. Other tests compare the help texts, count the metrics of the process-wide registry,
 * and gather on some threads while others collect.
 */
#include "metrics/exporter_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "probe/test_certificates.h"

namespace quellmark::metrics {
namespace {

using probe::testing::CertFields;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using probe::testing::NewCertificate;

// One line per sample, "name{label=value,...} value", in gathering order.
std::vector<std::string> render(const std::vector<MetricFamily>& families) {
  std::vector<std::string> lines;
  for (const MetricFamily& family : families) {
    for (const Sample& sample : family.samples) {
      std::string line = family.name + '{';
      for (const LabelPair& label : sample.labels) {
        // Comparing addresses finds the first label, which takes no comma before it. This works
        // because `label` is a reference into the vector; a copy would have an address of its own.
        if (&label != &sample.labels.front()) line += ',';
        line += label.name + '=' + label.value;
      }
      // The cast drops the fraction: std::to_string of the double itself would print 1 as
      // "1.000000".
      lines.push_back(line + "} " + std::to_string(static_cast<long long>(sample.value)));
    }
  }
  return lines;
}

// Builds a new registry for each call, so a test can scrape a state without sharing a registry
// with another scrape. A failed gather is reported and returns an empty list, which keeps the
// dereference below away from a result without a value.
std::vector<std::string> scrape(const MetricState& state) {
  MetricsRegistry registry;
  EXPECT_TRUE(registry.Register(NewSSLRegistry(state)));
  const auto families = registry.Gather();
  if (!families) {
    ADD_FAILURE() << families.error().message();
    return {};
  }
  return render(*families);
}

// render prints nothing for a family without samples. Before a first result there is no
// certificate, prober or TLS version to label, so the two sent, two verified, prober and version
// families are missing, and seven of thirteen remain.
TEST(ExporterRegistryTest, BeforeAnyProbeSevenFamiliesShowZero) {
  MetricState state;
  EXPECT_THAT(scrape(state),
              ElementsAre("ssl_ocsp_response_next_update{} 0", "ssl_ocsp_response_produced_at{} 0",
                          "ssl_ocsp_response_revoked_at{} 0", "ssl_ocsp_response_stapled{} 0",
                          "ssl_ocsp_response_status{} 0", "ssl_ocsp_response_this_update{} 0",
                          "ssl_probe_success{} 0"));
}

TEST(ExporterRegistryTest, FamiliesShowTheStateWithTheirHelpTexts) {
  MetricState state;
  probe::ProbeResult result;
  result.Success = true;
  result.Prober = "tcp";
  result.TLSVersion = 0x0304;
  CertFields awkward;  // a separator in a name, and T61String bytes that are not UTF-8
  awkward.serial = "12";
  awkward.issuer = {{NID_commonName, "R\xE9seau CA", V_ASN1_T61STRING}};
  awkward.subject = {{NID_commonName, "a|b"}, {NID_organizationalUnitName, "x"}};
  awkward.dns_names = {"a.example", "b.example"};
  const auto leaf = NewCertificate(awkward);
  // The same leaf is sent and verified, so its labels are expected twice: once plain, and once
  // behind the number of chain 0.
  result.Certificates = {leaf};
  result.VerifiedChains = {{leaf}};
  state.Collect(&result);

  // The lone byte 0xE9 of the issuer is expected as U+FFFD, whose UTF-8 form is EF BF BD. The text
  // leaves out the opening brace so that "chain_no=0," can be put in front for the verified
  // families, where it also belongs by name order: "chain_no" sorts before "cn".
  const std::string labels =
      "cn=a|b,dnsnames=a.example,b.example,emails=,ips=,issuer_cn=R\xEF\xBF\xBDseau CA,ou=x,"
      "serial_no=12} ";
  // The two times are 2025-01-01 and 2024-01-01 in UTC, the validity NewCertificate gives when the
  // fields name none. The OCSP families appear with zeros although no response was stapled,
  // because a state in the latest-results scope shows them regardless.
  EXPECT_THAT(scrape(state),
              ElementsAre("ssl_cert_not_after{" + labels + "1735689600",
                          "ssl_cert_not_before{" + labels + "1704067200",
                          "ssl_ocsp_response_next_update{} 0", "ssl_ocsp_response_produced_at{} 0",
                          "ssl_ocsp_response_revoked_at{} 0", "ssl_ocsp_response_stapled{} 0",
                          "ssl_ocsp_response_status{} 0", "ssl_ocsp_response_this_update{} 0",
                          "ssl_probe_success{} 1", "ssl_prober{prober=tcp} 1",
                          "ssl_tls_version_info{version=TLS 1.3} 1",
                          "ssl_verified_cert_not_after{chain_no=0," + labels + "1735689600",
                          "ssl_verified_cert_not_before{chain_no=0," + labels + "1704067200"));

  // render leaves the help texts out, so they are gathered separately here. They follow the order
  // of the families above, which is why the NotAfter and NotBefore texts come twice: first for
  // sent certificates, then for verified ones.
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(NewSSLRegistry(state)));
  std::vector<std::string> helps;
  const auto families = registry.Gather();
  ASSERT_TRUE(families);
  for (const MetricFamily& family : *families) helps.push_back(family.help);
  EXPECT_THAT(
      helps,
      ElementsAre(
          "NotAfter expressed as a Unix Epoch Time", "NotBefore expressed as a Unix Epoch Time",
          "The nextUpdate value in the OCSP response, expressed as a Unix Epoch Time",
          "The producedAt value in the OCSP response, expressed as a Unix Epoch Time",
          "The revocationTime value in the OCSP response, expressed as a Unix "
          "Epoch Time",
          "If the connection state contains a stapled OCSP response",
          "The status in the OCSP response 0=Good 1=Revoked 2=Unknown",
          "The thisUpdate value in the OCSP response, expressed as a Unix Epoch Time",
          "If the probe was a success", "The prober used by the exporter to connect to the target",
          "The TLS version used", "NotAfter expressed as a Unix Epoch Time",
          "NotBefore expressed as a Unix Epoch Time"));
}

TEST(GatherOneProbeTest, ShowsThatProbeAloneAndTheResponseDetailsOnlyWhenStapled) {
  const auto gather = [](const probe::ProbeResult& result) {
    const auto families = GatherOneProbe(result);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(families) << families.error().message();
    return families ? render(*families) : std::vector<std::string>{};
  };
  // Of the six OCSP families only the stapled flag is left for a probe without a response. A
  // scrape of a latest-results state would show the other five as zeros.
  EXPECT_THAT(gather(probe::FailedProbeResult("https")),
              ElementsAre("ssl_ocsp_response_stapled{} 0", "ssl_probe_success{} 0",
                          "ssl_prober{prober=https} 1", "ssl_tls_version_info{version=unknown} 1"));

  probe::ProbeResult stapled;
  stapled.Success = true;
  stapled.Prober = "tcp";
  stapled.TLSVersion = 0x0303;
  stapled.OCSPResponse = probe::testing::NewOCSPResponse({.status = V_OCSP_CERTSTATUS_GOOD,
                                                   .this_update = "20240601000000Z",
                                                   .next_update = "20240608000000Z"});
  const auto lines = gather(stapled);
  EXPECT_THAT(lines, ::testing::Contains("ssl_ocsp_response_stapled{} 1"));
  // 1717200000 is 2024-06-01 00:00 UTC, the this_update given above.
  EXPECT_THAT(lines, ::testing::Contains("ssl_ocsp_response_this_update{} 1717200000"));
  EXPECT_THAT(lines, ::testing::Contains("ssl_ocsp_response_status{} 0"));
  EXPECT_EQ(lines.size(), 9u);  // six OCSP families, success, prober and version
}

TEST(ExporterRegistryTest, ProcessRegistryHoldsThirteenFamiliesAndDescribesNothing) {
  // Thirteen is the full set listed by FamiliesShowTheStateWithTheirHelpTexts: two families for
  // sent certificates, two for verified ones, six for OCSP, and one each for success, prober and
  // version.
  EXPECT_EQ(ExporterRegistry()->GetMetrics().size(), 13u);
  DescSink descs;
  ExporterRegistry()->Describe(descs);
  EXPECT_THAT(descs.descs(), IsEmpty());
  MetricsRegistry registry;
  EXPECT_TRUE(RegisterPrometheus(registry));
}

// Run under ThreadSanitizer to check the locking; without it this still shows that every
// scrape sees whole updates.
TEST(ExporterRegistryTest, ScrapesDuringUpdatesSeeWholeUpdates) {
  MetricState state;
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(NewSSLRegistry(state)));
  // Each result has two certificates with different serials, i and i + 100, and one chain holding
  // both. Whichever update a scrape meets, each certificate family must then have two samples. The
  // vector is filled before the threads start and is only read afterwards.
  std::vector<probe::ProbeResult> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    CertFields fields;
    fields.serial = std::to_string(i);
    const auto first = NewCertificate(fields);
    fields.serial = std::to_string(i + 100);
    results[i].Success = i % 2 == 0;
    results[i].Prober = "tcp";
    results[i].Certificates = {first, NewCertificate(fields)};
    results[i].VerifiedChains = {results[i].Certificates};
  }
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 4; ++writer) {
    threads.emplace_back([&, writer] {
      // The offset starts each writer on a different result and moves it on by one each round:
      // writer 3 collects results 3, 0, 1, 2 and so on.
      for (int round = 0; round < 200; ++round) state.Collect(&results[(writer + round) % 4]);
    });
  }
  for (int reader = 0; reader < 4; ++reader) {
    threads.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        const auto families = registry.Gather();
        // A fatal assertion returns from this lambda only, so it ends one reader while the other
        // threads run on to the joins.
        ASSERT_TRUE(families) << families.error().message();
        for (const MetricFamily& family : *families) {
          // A gather may run before the first Collect. It must then return no certificate family
          // at all, since one with zero samples would fail the count.
          if (family.name.starts_with("ssl_cert") || family.name.starts_with("ssl_verified")) {
            EXPECT_EQ(family.samples.size(), 2u) << family.name;
          }
        }
      }
    });
  }
  // The threads hold references to the state, the registry and the results, so they must be joined
  // before those go out of scope.
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace quellmark::metrics
