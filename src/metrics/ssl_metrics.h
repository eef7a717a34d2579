// The thirteen gauge families that show the metric state on each scrape.
#ifndef QUELLMARK_METRICS_SSL_METRICS_H_
#define QUELLMARK_METRICS_SSL_METRICS_H_

#include <memory>
#include <string>
#include <vector>

#include "metrics/metric_state.h"
#include "metrics/metrics_registry.h"

namespace quellmark::metrics {

// A metric family: emits its samples into the sink. Collect may run in several threads
// at once.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(SampleSink& sink) const = 0;
};

// What every family shares: its label names and its descriptor.
class baseMetrics {
 public:
  baseMetrics(std::string fq_name, std::string help, std::vector<std::string> labels);

  // Sends one gauge sample; `label_values[i]` belongs to the i-th label name.
  void collect(SampleSink& sink, std::vector<std::string> label_values, double value) const;

 private:
  std::vector<std::string> labels_;
  std::shared_ptr<const Desc> desc_;
};

// Each family copies its part of `state` under a shared hold of the state lock and emits
// from the copy, so no lock is held while the sink takes samples. `state` must outlive
// the family; by default it is the process-wide state.
#define QUELLMARK_SSL_METRIC(Class)                                                              \
  class Class : public Metric {                                                                  \
   public:                                                                                       \
    Class(baseMetrics base, const MetricState& state) : base_(std::move(base)), state_(state) {} \
    void Collect(SampleSink& sink) const override;                                               \
                                                                                                 \
   private:                                                                                      \
    baseMetrics base_;                                                                           \
    const MetricState& state_;                                                                   \
  };                                                                                             \
  std::shared_ptr<Metric> New##Class(std::string fq_name, std::string help,                      \
                                     std::vector<std::string> labels,                            \
                                     const MetricState& state = ProcessMetricState());

QUELLMARK_SSL_METRIC(SSLCertNotAfter)
QUELLMARK_SSL_METRIC(SSLCertNotBefore)
QUELLMARK_SSL_METRIC(SSLVerifiedCertNotAfter)
QUELLMARK_SSL_METRIC(SSLVerifiedCertNotBefore)
QUELLMARK_SSL_METRIC(SSLTLSVersion)
QUELLMARK_SSL_METRIC(SSLOCSPResponseStapled)
QUELLMARK_SSL_METRIC(SSLOCSPResponseStatus)
QUELLMARK_SSL_METRIC(SSLOCSPResponseProducedAt)
QUELLMARK_SSL_METRIC(SSLOCSPResponseThisUpdate)
QUELLMARK_SSL_METRIC(SSLOCSPResponseNextUpdate)
QUELLMARK_SSL_METRIC(SSLOCSPResponseRevokedAt)
QUELLMARK_SSL_METRIC(SSLProbeSuccess)
QUELLMARK_SSL_METRIC(SSLProberType)

#undef QUELLMARK_SSL_METRIC

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_SSL_METRICS_H_
