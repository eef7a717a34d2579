/*
 * Turns probe results into stored metric values and hands them to readers on other threads.
 * Collect first derives certificate labels and times and parses the OCSP response without the
 * lock, then puts everything in place under one exclusive hold. Getters take a shared hold just
 * long enough to copy a part or its pointers. CollectMetrics runs the same path on the
 * process-wide state.
 */
#include "metrics/metric_state.h"

#include <openssl/x509.h>

#include <mutex>
#include <optional>
#include <utility>

#include "metrics/cert_labels.h"
#include "metrics/ocsp_response.h"

namespace quellmark::metrics {
namespace {

// A certificate time equal to the zero time is one the certificate does not carry.
void setTime(CertTimes& times, const LabelValues& key, const ASN1_TIME* time) {
  if (time == nullptr) return;
  // A time that is null or cannot be converted is skipped like the zero time. A certificate may
  // therefore have an entry in one of the two maps and none in the other.
  const auto seconds = unixSeconds(*time);
  if (!seconds || *seconds == kZeroTimeUnixSeconds) return;
  times[key] = static_cast<double>(*seconds);
}

struct TimesOf {
  CertTimes not_after;
  CertTimes not_before;

  // Published as they are, to be shared by every read until the next update.
  MetricState::SharedCertTimes Share() {
    // Moves both maps out, so it is to be called once, after the last Add.
    return {std::make_shared<const CertTimes>(std::move(not_after)),
            std::make_shared<const CertTimes>(std::move(not_before))};
  }

  void Add(const LabelValues& key, const X509& cert) {
    setTime(not_after, key, X509_get0_notAfter(&cert));
    setTime(not_before, key, X509_get0_notBefore(&cert));
  }
};

TimesOf sentTimes(const probe::CertificateChain& certificates) {
  TimesOf times;
  for (const probe::Certificate& cert : uniq(certificates)) times.Add(labelValues(*cert), *cert);
  return times;
}

TimesOf verifiedTimes(const std::vector<probe::CertificateChain>& chains) {
  TimesOf times;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    for (const probe::Certificate& cert : uniq(chains[i])) {
      LabelValues key = labelValues(*cert);
      // With the chain's index in front, a certificate that occurs in two chains keeps an entry
      // for each. The index is text, so in the map's order chain "10" comes before chain "2".
      key.insert(key.begin(), std::to_string(i));
      times.Add(key, *cert);
    }
  }
  return times;
}

}  // namespace

std::string TLSVersionName(std::uint16_t version) {
  switch (version) {
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
    default:
      return "unknown";
  }
}

void MetricState::Collect(const probe::ProbeResult* result) {
  if (result == nullptr) return;
  // Labels, times and the response are worked out before the lock is taken: scrapes
  // and other probes wait only while the new values are moved in.
  std::map<std::string, double> tls_versions = {{TLSVersionName(result->TLSVersion), 1}};
  // Stays empty when the result carries no certificates, which tells the update below to keep the
  // earlier maps instead of publishing empty ones. The verified chains work the same way.
  std::optional<SharedCertTimes> sent;
  if (!result->Certificates.empty()) sent = sentTimes(result->Certificates).Share();
  std::optional<SharedCertTimes> verified;
  if (!result->VerifiedChains.empty()) verified = verifiedTimes(result->VerifiedChains).Share();
  const bool stapled = !result->OCSPResponse.empty();
  // Just an initial value: it is looked at only when a response was stapled, and by then the
  // parser's result has replaced it.
  Result<OCSPResponse> ocsp = Fail("no response");
  if (stapled) ocsp = ParseOCSPResponse(result->OCSPResponse);

  std::unique_lock lock(mu_);
  // Raised under the lock, before the values change. A reader that loads the new number and then
  // takes the lock waits for the whole update. A caller that caches by this number should load it
  // before the values; the other way round, old values could be stored under a new number.
  ++generation_;
  success_ = result->Success;
  prober_ = result->Prober;
  tls_versions_ = std::move(tls_versions);
  diagnostics_ = result->Diagnostics;
  if (sent) sent_ = *std::move(sent);
  if (verified) verified_ = *std::move(verified);
  if (stapled) {
    ocsp_.stapled = 1;
    // An unparsable response marks the state as stapled but leaves the other five values as they
    // were. Steps that must run for every result belong above this return.
    if (!ocsp) return;
    ocsp_.status = ocsp->status;
    ocsp_.produced_at = static_cast<double>(ocsp->produced_at);
    ocsp_.this_update = static_cast<double>(ocsp->this_update);
    ocsp_.next_update = static_cast<double>(ocsp->next_update);
    ocsp_.revoked_at = static_cast<double>(ocsp->revoked_at);
  }
}

std::uint64_t MetricState::Generation() const { return generation_.load(); }

bool MetricState::Success() const {
  std::shared_lock lock(mu_);
  return success_;
}

std::string MetricState::Prober() const {
  std::shared_lock lock(mu_);
  return prober_;
}

std::map<std::string, double> MetricState::TLSVersions() const {
  std::shared_lock lock(mu_);
  return tls_versions_;
}

// The returned pair lives until the end of the statement, so the map stays alive while it is
// copied, without the lock. The pointer is not null: it starts at the empty map and Share sets
// both halves.
CertTimes MetricState::CertNotAfter() const { return *SentCertTimes().not_after; }

CertTimes MetricState::CertNotBefore() const { return *SentCertTimes().not_before; }

CertTimes MetricState::VerifiedNotAfter() const { return *VerifiedCertTimes().not_after; }

CertTimes MetricState::VerifiedNotBefore() const { return *VerifiedCertTimes().not_before; }

// Both pointers are copied under one hold, so the two maps come from the same result. Calling
// CertNotAfter and then CertNotBefore could have an update in between.
MetricState::SharedCertTimes MetricState::SentCertTimes() const {
  std::shared_lock lock(mu_);
  return sent_;
}

MetricState::SharedCertTimes MetricState::VerifiedCertTimes() const {
  std::shared_lock lock(mu_);
  return verified_;
}

MetricState::SharedCertTimes MetricState::noTimes() {
  // One empty map serves every state that has no certificates yet. It is not destroyed, so it
  // stays usable while the process shuts down.
  static const auto* const none = new std::shared_ptr<const CertTimes>(new CertTimes);
  return {*none, *none};
}

MetricState::OCSPValues MetricState::OCSP() const {
  std::shared_lock lock(mu_);
  return ocsp_;
}

std::optional<MetricState::OCSPValues> MetricState::OCSPDetails() const {
  std::shared_lock lock(mu_);
  // The stapled flag decides, not whether parsing worked: in the one-probe scope a response that
  // could not be parsed gives details that are all zero apart from the flag.
  if (scope_ == Scope::kOneProbe && ocsp_.stapled == 0) return std::nullopt;
  return ocsp_;
}

std::shared_ptr<const probe::ProbeDiagnostics> MetricState::Diagnostics() const {
  std::shared_lock lock(mu_);
  return diagnostics_;
}

MetricState& ProcessMetricState() {
  static auto* state = new MetricState;
  return *state;
}

void CollectMetrics(const probe::ProbeResult* result) { ProcessMetricState().Collect(result); }

}  // namespace quellmark::metrics
