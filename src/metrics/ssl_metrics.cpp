/*
 * Turns the metric state into gauge samples when a scrape calls Collect. A New function hands its
 * name, help and labels to one shared template, which builds the descriptor and the family around
 * a reference to the state. On each scrape, Collect reads its part of the state afresh and passes
 * label values and a number to the base, which binds them to the descriptor and sends them to the
 * sink. Nothing is cached between scrapes, and each family reads the state by itself, so two
 * families in one scrape can show different updates.
 */
#include "metrics/ssl_metrics.h"

#include <utility>

namespace quellmark::metrics {
namespace {

// Sends one sample per map entry, the entry's key serving as the list of label values; an empty
// map sends nothing. The keys are copied into the samples, since the map is shared and must not be
// changed.
void collectTimes(const baseMetrics& base, SampleSink& sink, const CertTimes& times) {
  for (const auto& [label_values, seconds] : times) base.collect(sink, label_values, seconds);
}

// `Family` must be constructible from a baseMetrics and a state reference, and must derive from
// Metric for the returned pointer to convert.
template <typename Family>
std::shared_ptr<Metric> newMetric(std::string fq_name, std::string help,
                                  std::vector<std::string> labels, const MetricState& state) {
  // `state` is forwarded as a reference and not copied, so the family later reads the caller's own
  // object and sees its updates.
  return std::make_shared<Family>(
      baseMetrics(std::move(fq_name), std::move(help), std::move(labels)), state);
}

}  // namespace

// The descriptor is made once here and shared by all samples of the family, so a scrape does not
// build it again.
baseMetrics::baseMetrics(std::string fq_name, std::string help, std::vector<std::string> labels)
    : desc_(NewDesc(std::move(fq_name), std::move(help), std::move(labels))) {}

void baseMetrics::collect(SampleSink& sink, std::vector<std::string> label_values,
                          double value) const {
  // The label values are this call's own copy and can be moved away; `desc_` is passed unmoved
  // because the next sample needs it too.
  sink.Send(NewConstGauge(desc_, value, std::move(label_values)));
}

// `labels` must follow the order of the values in the keys of SentCertTimes, as Collect passes
// those keys on unchanged.
std::shared_ptr<Metric> NewSSLCertNotAfter(std::string fq_name, std::string help,
                                           std::vector<std::string> labels,
                                           const MetricState& state) {
  return newMetric<SSLCertNotAfter>(std::move(fq_name), std::move(help), std::move(labels), state);
}

std::shared_ptr<Metric> NewSSLCertNotBefore(std::string fq_name, std::string help,
                                            std::vector<std::string> labels,
                                            const MetricState& state) {
  return newMetric<SSLCertNotBefore>(std::move(fq_name), std::move(help), std::move(labels), state);
}

// `labels` must match the keys of VerifiedCertTimes, which are read separately from those of the
// certificates sent.
std::shared_ptr<Metric> NewSSLVerifiedCertNotAfter(std::string fq_name, std::string help,
                                                   std::vector<std::string> labels,
                                                   const MetricState& state) {
  return newMetric<SSLVerifiedCertNotAfter>(std::move(fq_name), std::move(help), std::move(labels),
                                            state);
}

std::shared_ptr<Metric> NewSSLVerifiedCertNotBefore(std::string fq_name, std::string help,
                                                    std::vector<std::string> labels,
                                                    const MetricState& state) {
  return newMetric<SSLVerifiedCertNotBefore>(std::move(fq_name), std::move(help), std::move(labels),
                                             state);
}

// Takes exactly one label name, for the version that Collect sends as the single label value.
std::shared_ptr<Metric> NewSSLTLSVersion(std::string fq_name, std::string help,
                                         std::vector<std::string> labels,
                                         const MetricState& state) {
  return newMetric<SSLTLSVersion>(std::move(fq_name), std::move(help), std::move(labels), state);
}

// `labels` should be empty, since Collect sends no label values; the same holds for the other OCSP
// families and for the probe's success.
std::shared_ptr<Metric> NewSSLOCSPResponseStapled(std::string fq_name, std::string help,
                                                  std::vector<std::string> labels,
                                                  const MetricState& state) {
  return newMetric<SSLOCSPResponseStapled>(std::move(fq_name), std::move(help), std::move(labels),
                                           state);
}

std::shared_ptr<Metric> NewSSLOCSPResponseStatus(std::string fq_name, std::string help,
                                                 std::vector<std::string> labels,
                                                 const MetricState& state) {
  return newMetric<SSLOCSPResponseStatus>(std::move(fq_name), std::move(help), std::move(labels),
                                          state);
}

std::shared_ptr<Metric> NewSSLOCSPResponseProducedAt(std::string fq_name, std::string help,
                                                     std::vector<std::string> labels,
                                                     const MetricState& state) {
  return newMetric<SSLOCSPResponseProducedAt>(std::move(fq_name), std::move(help),
                                              std::move(labels), state);
}

std::shared_ptr<Metric> NewSSLOCSPResponseThisUpdate(std::string fq_name, std::string help,
                                                     std::vector<std::string> labels,
                                                     const MetricState& state) {
  return newMetric<SSLOCSPResponseThisUpdate>(std::move(fq_name), std::move(help),
                                              std::move(labels), state);
}

std::shared_ptr<Metric> NewSSLOCSPResponseNextUpdate(std::string fq_name, std::string help,
                                                     std::vector<std::string> labels,
                                                     const MetricState& state) {
  return newMetric<SSLOCSPResponseNextUpdate>(std::move(fq_name), std::move(help),
                                              std::move(labels), state);
}

std::shared_ptr<Metric> NewSSLOCSPResponseRevokedAt(std::string fq_name, std::string help,
                                                    std::vector<std::string> labels,
                                                    const MetricState& state) {
  return newMetric<SSLOCSPResponseRevokedAt>(std::move(fq_name), std::move(help), std::move(labels),
                                             state);
}

std::shared_ptr<Metric> NewSSLProbeSuccess(std::string fq_name, std::string help,
                                           std::vector<std::string> labels,
                                           const MetricState& state) {
  return newMetric<SSLProbeSuccess>(std::move(fq_name), std::move(help), std::move(labels), state);
}

// Takes exactly one label name, whose value is the prober's name.
std::shared_ptr<Metric> NewSSLProberType(std::string fq_name, std::string help,
                                         std::vector<std::string> labels,
                                         const MetricState& state) {
  return newMetric<SSLProberType>(std::move(fq_name), std::move(help), std::move(labels), state);
}

void SSLCertNotAfter::Collect(SampleSink& sink) const {
  // The object returned by SentCertTimes lives until this full statement ends, so its map stays
  // alive through the whole loop in collectTimes. Keeping just a reference to the map past the
  // statement would lose that hold. The pointer is dereferenced unchecked, so it must be set even
  // when there are no certificates.
  collectTimes(base_, sink, *state_.SentCertTimes().not_after);
}

void SSLCertNotBefore::Collect(SampleSink& sink) const {
  collectTimes(base_, sink, *state_.SentCertTimes().not_before);
}

void SSLVerifiedCertNotAfter::Collect(SampleSink& sink) const {
  collectTimes(base_, sink, *state_.VerifiedCertTimes().not_after);
}

void SSLVerifiedCertNotBefore::Collect(SampleSink& sink) const {
  collectTimes(base_, sink, *state_.VerifiedCertTimes().not_before);
}

void SSLTLSVersion::Collect(SampleSink& sink) const {
  // One sample per entry, with the version as its label value. The loop holds the returned
  // container until it ends, so the entries stay valid while the sink takes them.
  for (const auto& [version, value] : state_.TLSVersions()) base_.collect(sink, {version}, value);
}

void SSLOCSPResponseStapled::Collect(SampleSink& sink) const {
  // Sent without a condition, unlike the families below that need the response's details, so this
  // series is there even when they are absent.
  base_.collect(sink, {}, state_.OCSP().stapled);
}

void SSLOCSPResponseStatus::Collect(SampleSink& sink) const {
  // The details are fetched once, so the test and the value sent come from the same reading.
  // Without details no sample is sent, which keeps a missing response distinct from a status of 0.
  if (const auto ocsp = state_.OCSPDetails()) base_.collect(sink, {}, ocsp->status);
}

void SSLOCSPResponseProducedAt::Collect(SampleSink& sink) const {
  // Each family that reads the details fetches them anew, so within one scrape this time and the
  // status can belong to different updates.
  if (const auto ocsp = state_.OCSPDetails()) base_.collect(sink, {}, ocsp->produced_at);
}

void SSLOCSPResponseThisUpdate::Collect(SampleSink& sink) const {
  if (const auto ocsp = state_.OCSPDetails()) base_.collect(sink, {}, ocsp->this_update);
}

void SSLOCSPResponseNextUpdate::Collect(SampleSink& sink) const {
  if (const auto ocsp = state_.OCSPDetails()) base_.collect(sink, {}, ocsp->next_update);
}

void SSLOCSPResponseRevokedAt::Collect(SampleSink& sink) const {
  // Depends on the details being present, not on the status: the stored value is sent as it stands
  // whatever the status says.
  if (const auto ocsp = state_.OCSPDetails()) base_.collect(sink, {}, ocsp->revoked_at);
}

void SSLProbeSuccess::Collect(SampleSink& sink) const {
  // Both outcomes send a sample, 1 for success and 0 for failure, so a failed probe shows as a
  // value and not as a missing series.
  base_.collect(sink, {}, state_.Success() ? 1 : 0);
}

void SSLProberType::Collect(SampleSink& sink) const {
  // Held in a local so that the name tested is also the name sent, even if the state changes in
  // between. The information is in the label and the value is constant: a prober named `tcp` gives
  // the label value `tcp` with 1, and an empty name gives no sample.
  const std::string prober = state_.Prober();
  if (!prober.empty()) base_.collect(sink, {prober}, 1);
}

}  // namespace quellmark::metrics
