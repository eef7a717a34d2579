#include "metrics/ssl_metrics.h"

#include <utility>

namespace quellmark::metrics {
namespace {

void collectTimes(const baseMetrics& base, SampleSink& sink, const CertTimes& times) {
  for (const auto& [label_values, seconds] : times) base.collect(sink, label_values, seconds);
}

}  // namespace

baseMetrics::baseMetrics(std::string fq_name, std::string help, std::vector<std::string> labels)
    : labels_(labels), desc_(NewDesc(std::move(fq_name), std::move(help), std::move(labels))) {}

void baseMetrics::collect(SampleSink& sink, std::vector<std::string> label_values,
                          double value) const {
  sink.Send(NewConstGauge(desc_, value, std::move(label_values)));
}

#define QUELLMARK_SSL_METRIC_NEW(Class)                                                           \
  std::shared_ptr<Metric> New##Class(std::string fq_name, std::string help,                       \
                                     std::vector<std::string> labels, const MetricState& state) { \
    return std::make_shared<Class>(                                                               \
        baseMetrics(std::move(fq_name), std::move(help), std::move(labels)), state);              \
  }
QUELLMARK_SSL_METRIC_NEW(SSLCertNotAfter)
QUELLMARK_SSL_METRIC_NEW(SSLCertNotBefore)
QUELLMARK_SSL_METRIC_NEW(SSLVerifiedCertNotAfter)
QUELLMARK_SSL_METRIC_NEW(SSLVerifiedCertNotBefore)
QUELLMARK_SSL_METRIC_NEW(SSLTLSVersion)
QUELLMARK_SSL_METRIC_NEW(SSLOCSPResponseStapled)
QUELLMARK_SSL_METRIC_NEW(SSLOCSPResponseStatus)
QUELLMARK_SSL_METRIC_NEW(SSLOCSPResponseProducedAt)
QUELLMARK_SSL_METRIC_NEW(SSLOCSPResponseThisUpdate)
QUELLMARK_SSL_METRIC_NEW(SSLOCSPResponseNextUpdate)
QUELLMARK_SSL_METRIC_NEW(SSLOCSPResponseRevokedAt)
QUELLMARK_SSL_METRIC_NEW(SSLProbeSuccess)
QUELLMARK_SSL_METRIC_NEW(SSLProberType)
#undef QUELLMARK_SSL_METRIC_NEW

void SSLCertNotAfter::Collect(SampleSink& sink) const {
  collectTimes(base_, sink, state_.CertNotAfter());
}

void SSLCertNotBefore::Collect(SampleSink& sink) const {
  collectTimes(base_, sink, state_.CertNotBefore());
}

void SSLVerifiedCertNotAfter::Collect(SampleSink& sink) const {
  collectTimes(base_, sink, state_.VerifiedNotAfter());
}

void SSLVerifiedCertNotBefore::Collect(SampleSink& sink) const {
  collectTimes(base_, sink, state_.VerifiedNotBefore());
}

void SSLTLSVersion::Collect(SampleSink& sink) const {
  for (const auto& [version, value] : state_.TLSVersions()) base_.collect(sink, {version}, value);
}

void SSLOCSPResponseStapled::Collect(SampleSink& sink) const {
  base_.collect(sink, {}, state_.OCSP().stapled);
}

void SSLOCSPResponseStatus::Collect(SampleSink& sink) const {
  base_.collect(sink, {}, state_.OCSP().status);
}

void SSLOCSPResponseProducedAt::Collect(SampleSink& sink) const {
  base_.collect(sink, {}, state_.OCSP().produced_at);
}

void SSLOCSPResponseThisUpdate::Collect(SampleSink& sink) const {
  base_.collect(sink, {}, state_.OCSP().this_update);
}

void SSLOCSPResponseNextUpdate::Collect(SampleSink& sink) const {
  base_.collect(sink, {}, state_.OCSP().next_update);
}

void SSLOCSPResponseRevokedAt::Collect(SampleSink& sink) const {
  base_.collect(sink, {}, state_.OCSP().revoked_at);
}

void SSLProbeSuccess::Collect(SampleSink& sink) const {
  base_.collect(sink, {}, state_.Success() ? 1 : 0);
}

void SSLProberType::Collect(SampleSink& sink) const {
  const std::string prober = state_.Prober();
  if (!prober.empty()) base_.collect(sink, {prober}, 1);
}

}  // namespace quellmark::metrics
