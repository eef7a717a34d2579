// The exporter registry: the metric families, presented to the metrics registry as one
// collector.
#ifndef QUELLMARK_METRICS_EXPORTER_REGISTRY_H_
#define QUELLMARK_METRICS_EXPORTER_REGISTRY_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/cert_exposition.h"
#include "metrics/metric_state.h"
#include "metrics/metrics_registry.h"
#include "metrics/ssl_metrics.h"

namespace quellmark::metrics {

// Families in registration order. Safe for use from any thread; families are meant to
// be registered during set-up and never removed.
class Registry : public Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Announces nothing, so the metrics registry checks these samples only when gathering.
  void Describe(DescSink& sink) const override;
  // Collects every family in registration order, in the calling thread.
  void Collect(SampleSink& sink) const override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;  // guarded by mu_
};

// A registry holding the thirteen "ssl_" families over `state`, which must outlive it.
std::shared_ptr<Registry> NewSSLRegistry(const MetricState& state);

// The process-wide registry over the process-wide state; made on first use, never
// destroyed.
const std::shared_ptr<Registry>& ExporterRegistry();

// Registers the process-wide exporter registry with `registry` as one collector.
Status RegisterPrometheus(MetricsRegistry& registry);

// For a writer of the certificate families of its own (ssl_exposition.h): a registry of
// the families of NewSSLRegistry but those four, and the four, ordered by name.
std::shared_ptr<Registry> NewSSLRegistryWithoutCertificates(const MetricState& state);

struct CertFamilyDescription {
  std::string name;
  std::string help;
  std::vector<std::string> labels;  // the names of the values of the times' keys
  bool verified;                    // of the verified chains, else of the certificates sent
  CertTime time;
};
const std::vector<CertFamilyDescription>& SSLCertFamilies();

// The families of the per-target mode as one probe's outcome alone fills them: the
// thirteen, then those of the probe's diagnostics (diagnostic_metrics.h), from a fresh
// state of the one-probe scope, gathered. Safe from any thread.
Result<std::vector<MetricFamily>> GatherOneProbe(const probe::ProbeResult& result);

struct FamilyDescription {
  std::string name;
  std::string help;
};

// The names and help texts of the families of GatherOneProbe, in the order gathering
// gives them.
const std::vector<FamilyDescription>& SSLFamilyDescriptions();

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_EXPORTER_REGISTRY_H_
