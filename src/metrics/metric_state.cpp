#include "metrics/metric_state.h"

#include <openssl/x509.h>

#include <mutex>

#include "metrics/cert_labels.h"
#include "metrics/ocsp_response.h"

namespace quellmark::metrics {
namespace {

std::string tlsVersionName(std::uint16_t version) {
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

// A certificate time equal to the zero time is one the certificate does not carry.
void setTime(CertTimes& times, const LabelValues& key, const ASN1_TIME* time) {
  if (time == nullptr) return;
  const auto seconds = unixSeconds(*time);
  if (!seconds || *seconds == kZeroTimeUnixSeconds) return;
  times[key] = static_cast<double>(*seconds);
}

}  // namespace

void MetricState::Collect(const probe::ProbeResult* result) {
  if (result == nullptr) return;
  std::unique_lock lock(mu_);
  success_ = result->Success;
  prober_ = result->Prober;
  tls_versions_ = {{tlsVersionName(result->TLSVersion), 1}};

  if (!result->Certificates.empty()) {
    cert_not_after_.clear();
    cert_not_before_.clear();
    for (const probe::Certificate& cert : uniq(result->Certificates)) {
      const LabelValues key = labelValues(*cert);
      setTime(cert_not_after_, key, X509_get0_notAfter(cert.get()));
      setTime(cert_not_before_, key, X509_get0_notBefore(cert.get()));
    }
  }

  if (!result->VerifiedChains.empty()) {
    verified_not_after_.clear();
    verified_not_before_.clear();
    for (std::size_t i = 0; i < result->VerifiedChains.size(); ++i) {
      for (const probe::Certificate& cert : uniq(result->VerifiedChains[i])) {
        LabelValues key = labelValues(*cert);
        key.insert(key.begin(), std::to_string(i));
        setTime(verified_not_after_, key, X509_get0_notAfter(cert.get()));
        setTime(verified_not_before_, key, X509_get0_notBefore(cert.get()));
      }
    }
  }

  if (!result->OCSPResponse.empty()) {
    ocsp_.stapled = 1;
    const auto response = ParseOCSPResponse(result->OCSPResponse);
    if (!response) return;
    ocsp_.status = response->status;
    ocsp_.produced_at = static_cast<double>(response->produced_at);
    ocsp_.this_update = static_cast<double>(response->this_update);
    ocsp_.next_update = static_cast<double>(response->next_update);
    ocsp_.revoked_at = static_cast<double>(response->revoked_at);
  }
}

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

CertTimes MetricState::CertNotAfter() const {
  std::shared_lock lock(mu_);
  return cert_not_after_;
}

CertTimes MetricState::CertNotBefore() const {
  std::shared_lock lock(mu_);
  return cert_not_before_;
}

CertTimes MetricState::VerifiedNotAfter() const {
  std::shared_lock lock(mu_);
  return verified_not_after_;
}

CertTimes MetricState::VerifiedNotBefore() const {
  std::shared_lock lock(mu_);
  return verified_not_before_;
}

MetricState::OCSPValues MetricState::OCSP() const {
  std::shared_lock lock(mu_);
  return ocsp_;
}

MetricState& ProcessMetricState() {
  static auto* state = new MetricState;
  return *state;
}

void CollectMetrics(const probe::ProbeResult* result) { ProcessMetricState().Collect(result); }

}  // namespace quellmark::metrics
