// The thirteen gauge families that show the metric state on each scrape.
#ifndef QUELLMARK_METRICS_SSL_METRICS_H_
#define QUELLMARK_METRICS_SSL_METRICS_H_

#include <memory>
#include <string>
#include <utility>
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

// What every family shares: its descriptor, which holds the label names in order.
class baseMetrics {
 public:
  baseMetrics(std::string fq_name, std::string help, std::vector<std::string> labels);

  // Sends one gauge sample; `label_values[i]` belongs to the i-th label name.
  void collect(SampleSink& sink, std::vector<std::string> label_values, double value) const;

 private:
  std::shared_ptr<const Desc> desc_;
};

// A family over one part of `state`, which must outlive it. Collect takes the part
// under a shared hold of the state lock, a copy or (the certificates' times) a shared
// immutable map, and emits from it, so no lock is held while the sink takes samples.
class stateMetric : public Metric {
 public:
  stateMetric(baseMetrics base, const MetricState& state) : base_(std::move(base)), state_(state) {}

 protected:
  baseMetrics base_;
  const MetricState& state_;
};

class SSLCertNotAfter final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLCertNotBefore final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLVerifiedCertNotAfter final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLVerifiedCertNotBefore final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLTLSVersion final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLOCSPResponseStapled final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLOCSPResponseStatus final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLOCSPResponseProducedAt final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLOCSPResponseThisUpdate final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLOCSPResponseNextUpdate final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLOCSPResponseRevokedAt final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLProbeSuccess final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

class SSLProberType final : public stateMetric {
 public:
  using stateMetric::stateMetric;
  void Collect(SampleSink& sink) const override;
};

// The constructors: each makes the descriptor from the fully-qualified name, the help
// text and the label names, and reads the process-wide state unless given another.
std::shared_ptr<Metric> NewSSLCertNotAfter(std::string fq_name, std::string help,
                                           std::vector<std::string> labels,
                                           const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLCertNotBefore(std::string fq_name, std::string help,
                                            std::vector<std::string> labels,
                                            const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLVerifiedCertNotAfter(std::string fq_name, std::string help,
                                                   std::vector<std::string> labels,
                                                   const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLVerifiedCertNotBefore(
    std::string fq_name, std::string help, std::vector<std::string> labels,
    const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLTLSVersion(std::string fq_name, std::string help,
                                         std::vector<std::string> labels,
                                         const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLOCSPResponseStapled(std::string fq_name, std::string help,
                                                  std::vector<std::string> labels,
                                                  const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLOCSPResponseStatus(std::string fq_name, std::string help,
                                                 std::vector<std::string> labels,
                                                 const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLOCSPResponseProducedAt(
    std::string fq_name, std::string help, std::vector<std::string> labels,
    const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLOCSPResponseThisUpdate(
    std::string fq_name, std::string help, std::vector<std::string> labels,
    const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLOCSPResponseNextUpdate(
    std::string fq_name, std::string help, std::vector<std::string> labels,
    const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLOCSPResponseRevokedAt(
    std::string fq_name, std::string help, std::vector<std::string> labels,
    const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLProbeSuccess(std::string fq_name, std::string help,
                                           std::vector<std::string> labels,
                                           const MetricState& state = ProcessMetricState());
std::shared_ptr<Metric> NewSSLProberType(std::string fq_name, std::string help,
                                         std::vector<std::string> labels,
                                         const MetricState& state = ProcessMetricState());

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_SSL_METRICS_H_
