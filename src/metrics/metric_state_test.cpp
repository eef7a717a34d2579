/*
 * Feeds sequences of results into one MetricState and checks which parts a later result replaces
 * and which stay from an earlier one. Small helpers build the certificates and the label keys
 * under which their times are stored. Expected maps are written in key order, since ElementsAre
 * compares position by position.
 */
#include "metrics/metric_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/cert_labels.h"
#include "probe/test_certificates.h"

namespace quellmark::metrics {
namespace {

using ::testing::_;
using probe::testing::CertFields;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using probe::testing::NewCertificate;
using ::testing::Pair;

// The end of validity is left to the fixture's default, which is the time kNotAfter holds.
probe::Certificate cert(const char* serial, const char* issuer, const char* cn,
                        const char* not_before = "20240101000000Z") {
  CertFields fields;
  fields.serial = serial;
  fields.issuer = {{NID_commonName, issuer}};
  fields.subject = {{NID_commonName, cn}};
  fields.not_before = not_before;
  return NewCertificate(fields);
}

constexpr double kNotBefore = 1704067200;  // 2024-01-01
// 366 days after kNotBefore, 2024 being a leap year: 366 * 86400 = 31622400 seconds.
constexpr double kNotAfter = 1735689600;   // 2025-01-01

// The order must be that of labelValues: serial, issuer and common name, then four labels that
// these certificates leave empty.
LabelValues key(const char* serial, const char* issuer, const char* cn) {
  return {serial, issuer, cn, "", "", "", ""};
}

// The same key with the chain's index in front, as the verified maps store it.
LabelValues chainKey(const char* chain_no, const char* serial, const char* issuer, const char* cn) {
  return {chain_no, serial, issuer, cn, "", "", "", ""};
}

// Carries no certificates, chains or OCSP response and leaves the TLS version unset, so collecting
// it replaces only the parts that every result overwrites.
probe::ProbeResult failed(const char* prober) {
  probe::ProbeResult result;
  result.Prober = prober;
  return result;
}

TEST(MetricStateTest, StartsEmptyAndIgnoresNull) {
  MetricState state;
  const std::uint64_t generation = state.Generation();
  state.Collect(nullptr);
  // An unchanged number tells callers that earlier reads still hold, so a null result must not
  // raise it.
  EXPECT_EQ(state.Generation(), generation);
  EXPECT_FALSE(state.Success());
  EXPECT_EQ(state.Prober(), "");
  EXPECT_THAT(state.TLSVersions(), IsEmpty());
  EXPECT_THAT(state.CertNotAfter(), IsEmpty());
  EXPECT_THAT(state.VerifiedNotBefore(), IsEmpty());
  const auto ocsp = state.OCSP();
  EXPECT_EQ(ocsp.stapled + ocsp.status + ocsp.produced_at + ocsp.this_update + ocsp.next_update +
                ocsp.revoked_at,
            0);
}

TEST(MetricStateTest, FailedProbeLeavesCertificatesOfTheLastSuccess) {
  MetricState state;
  probe::ProbeResult ok;
  ok.Success = true;
  ok.Prober = "https";
  ok.TLSVersion = 0x0303;
  const auto leaf = cert("2", "Inter", "leaf");
  const auto inter = cert("3", "Root", "Inter");
  const auto root = cert("1", "Root", "Root");
  ok.Certificates = {leaf, inter};
  ok.VerifiedChains = {{leaf, inter, root}};
  state.Collect(&ok);
  const std::uint64_t after_success = state.Generation();
  const probe::ProbeResult failure = failed("tcp");
  state.Collect(&failure);
  EXPECT_NE(state.Generation(), after_success) << "scrapes must not reuse what they rendered";

  EXPECT_FALSE(state.Success());
  EXPECT_EQ(state.Prober(), "tcp");
  // The failure has no TLS version, and the version map is replaced by every result, so "unknown"
  // takes the place of TLS 1.2. The certificate maps below are kept because the failure brought
  // none.
  EXPECT_THAT(state.TLSVersions(), ElementsAre(Pair("unknown", 1)));
  EXPECT_THAT(state.CertNotAfter(), ElementsAre(Pair(key("2", "Inter", "leaf"), kNotAfter),
                                                Pair(key("3", "Root", "Inter"), kNotAfter)));
  EXPECT_THAT(state.CertNotBefore(), ElementsAre(Pair(key("2", "Inter", "leaf"), kNotBefore),
                                                 Pair(key("3", "Root", "Inter"), kNotBefore)));
  // Leaf, intermediate and root: the root is in the verified chain but was not sent, so only these
  // maps have it.
  EXPECT_EQ(state.VerifiedNotAfter().size(), 3u);
}

TEST(MetricStateTest, CertificateMapsAreRebuiltFromDistinctCertificates) {
  MetricState state;
  probe::ProbeResult first;
  first.Certificates = {cert("9", "Old", "old")};
  first.VerifiedChains = {{cert("9", "Old", "old")}};
  state.Collect(&first);

  probe::ProbeResult second;
  const auto leaf = cert("5", "CA", "leaf");
  // Four certificates give three entries. "leaf copy" has the serial and issuer of the leaf and is
  // dropped despite its other common name, while "twin" shares only the serial and stays.
  // "undated" starts at the zero time of year 1.
  second.Certificates = {leaf, cert("5", "CA", "leaf copy"), cert("5", "Other CA", "twin"),
                         cert("7", "CA", "undated", "00010101000000Z")};
  state.Collect(&second);

  EXPECT_THAT(state.CertNotAfter(), ElementsAre(Pair(key("5", "CA", "leaf"), kNotAfter),
                                                Pair(key("5", "Other CA", "twin"), kNotAfter),
                                                Pair(key("7", "CA", "undated"), kNotAfter)));
  EXPECT_EQ(state.CertNotBefore().size(), 2u);  // the zero not-before is not stored
  // Without verified chains (verification off) the verified maps keep the earlier chain.
  EXPECT_THAT(state.VerifiedNotAfter(), ElementsAre(Pair(chainKey("0", "9", "Old", "old"), _)));

  probe::ProbeResult chains;
  const auto root = cert("1", "Root", "Root");
  // The leaf occurs twice in the first chain but is expected once there, and once more under chain
  // 1, because duplicates are dropped within a chain and not across chains. In chain 0 the root
  // comes first, since serial "1" sorts before "5".
  chains.VerifiedChains = {{leaf, root, leaf}, {leaf}};
  state.Collect(&chains);
  EXPECT_THAT(state.VerifiedNotAfter(),
              ElementsAre(Pair(chainKey("0", "1", "Root", "Root"), kNotAfter),
                          Pair(chainKey("0", "5", "CA", "leaf"), kNotAfter),
                          Pair(chainKey("1", "5", "CA", "leaf"), kNotAfter)));
  // This result had chains but no sent certificates, so the three entries of the second result are
  // still there.
  EXPECT_EQ(state.CertNotAfter().size(), 3u);
}

TEST(MetricStateTest, TLSVersionNames) {
  const std::pair<std::uint16_t, const char*> cases[] = {{0x0301, "TLS 1.0"}, {0x0302, "TLS 1.1"},
                                                         {0x0303, "TLS 1.2"}, {0x0304, "TLS 1.3"},
                                                         {0x0300, "unknown"}, {0, "unknown"}};
  // One state serves all cases, so expecting a single pair also shows that the name of the
  // previous version is gone.
  MetricState state;
  for (const auto& [version, name] : cases) {
    probe::ProbeResult result;
    result.TLSVersion = version;
    state.Collect(&result);
    EXPECT_THAT(state.TLSVersions(), ElementsAre(Pair(name, 1))) << name;
  }
}

TEST(MetricStateTest, StapledStaysSetAndUnparsableResponsesChangeNothingElse) {
  MetricState state;
  probe::ProbeResult revoked;
  revoked.OCSPResponse = probe::testing::NewOCSPResponse(
      {.status = V_OCSP_CERTSTATUS_REVOKED, .revoked_at = "20240215120000Z"});
  state.Collect(&revoked);
  const auto after_revoked = state.OCSP();
  EXPECT_EQ(after_revoked.stapled, 1);
  EXPECT_EQ(after_revoked.status, 1);
  // 2024-02-15 12:00 UTC, 45.5 days after the start of the year: 1704067200 + 3931200.
  EXPECT_EQ(after_revoked.revoked_at, 1707998400);
  // 2024-03-01 in UTC, which the fixture supplies because the test sets no this_update.
  EXPECT_EQ(after_revoked.this_update, 1709251200);
  // A response without a next update yields the zero time in Unix seconds, not 0. A value of 0
  // means that no response has been parsed yet.
  EXPECT_EQ(after_revoked.next_update, kZeroTimeUnixSeconds);

  probe::ProbeResult garbage;
  // This takes the path where a response is present but cannot be parsed; the failed probe after
  // it has no response at all. Neither may disturb the revoked response's values, so they are
  // compared once both have been collected.
  garbage.OCSPResponse = "garbage";
  state.Collect(&garbage);
  const probe::ProbeResult failure = failed("tcp");
  state.Collect(&failure);
  const auto after = state.OCSP();
  EXPECT_EQ(after.stapled, 1);
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.revoked_at, after_revoked.revoked_at);
  EXPECT_EQ(after.produced_at, after_revoked.produced_at);
}

}  // namespace
}  // namespace quellmark::metrics
