// The latest probe outcomes, kept between a probe and the scrapes that follow it.
#ifndef QUELLMARK_METRICS_METRIC_STATE_H_
#define QUELLMARK_METRICS_METRIC_STATE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "probe/probe_result.h"
#include "probe/probe_trace.h"

namespace quellmark::metrics {

// A certificate's label values, kept apart rather than joined into one text, so that a
// value holding the separator can neither split a sample nor merge two certificates.
using LabelValues = std::vector<std::string>;
using CertTimes = std::map<LabelValues, double>;

// Each part holds what the latest result that carried it left there; results carry no
// target, so parts may come from different targets. A state made for one probe shows
// that probe alone. Safe for use from any thread: an update holds the lock
// exclusively throughout, so each read shows the state between two whole updates.
class MetricState {
 public:
  enum class Scope {
    kLatestResults,  // the process-wide state: parts stay until a result replaces them
    kOneProbe,       // one result is collected into a fresh state: the OCSP response's
                     // details show only when that probe got one stapled
  };

  explicit MetricState(Scope scope = Scope::kLatestResults) : scope_(scope) {}

  struct OCSPValues {
    double stapled = 0;
    double status = 0;
    double produced_at = 0;
    double this_update = 0;
    double next_update = 0;
    double revoked_at = 0;
  };

  // Folds `result` in; a null result changes nothing.
  void Collect(const probe::ProbeResult* result);

  // A number that changes with every Collect of a result: while it stays the same,
  // every read returns what it returned before.
  std::uint64_t Generation() const;

  // Copies of one part each, taken under a shared hold of the lock.
  bool Success() const;
  std::string Prober() const;
  std::map<std::string, double> TLSVersions() const;
  CertTimes CertNotAfter() const;
  CertTimes CertNotBefore() const;
  CertTimes VerifiedNotAfter() const;
  CertTimes VerifiedNotBefore() const;
  // The same times shared rather than copied: a published map is never changed, and an
  // update publishes new ones.
  struct SharedCertTimes {
    std::shared_ptr<const CertTimes> not_after;
    std::shared_ptr<const CertTimes> not_before;
  };
  SharedCertTimes SentCertTimes() const;
  SharedCertTimes VerifiedCertTimes() const;
  OCSPValues OCSP() const;
  // The values of OCSP() when the state shows the response's details: always in the
  // latest-results scope, and in the one-probe scope only after a stapled response.
  std::optional<OCSPValues> OCSPDetails() const;
  // What the latest result told of its probe; null when it told nothing.
  std::shared_ptr<const probe::ProbeDiagnostics> Diagnostics() const;

 private:
  static SharedCertTimes noTimes();

  const Scope scope_;
  mutable std::shared_mutex mu_;
  std::atomic<std::uint64_t> generation_{0};  // changed under mu_, read without it
  // Guarded by mu_.
  bool success_ = false;
  std::string prober_;
  std::map<std::string, double> tls_versions_;
  SharedCertTimes sent_ = noTimes();
  SharedCertTimes verified_ = noTimes();
  OCSPValues ocsp_;
  std::shared_ptr<const probe::ProbeDiagnostics> diagnostics_;
};

// "TLS 1.0" to "TLS 1.3" for a version's wire code, "unknown" for any other.
std::string TLSVersionName(std::uint16_t version);

// The process-wide state that probes write and the metric families read; made on first
// use and never destroyed.
MetricState& ProcessMetricState();

// Folds a probe's result into the process-wide state. Safe from any thread.
void CollectMetrics(const probe::ProbeResult* result);

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_METRIC_STATE_H_
