/*
 * Turns the diagnostics of a probe into samples, one metric object per family. The public
 * constructors differ in the small function they pass, which picks values and labels;
 * newDiagnosticMetric wraps it with the name, help and labels in a diagnosticMetric. At collection
 * the object asks the state for diagnostics and, if there are any, hands them to that function
 * together with the sink.
 */
#include "metrics/diagnostic_metrics.h"

#include <utility>

#include "probe/probe_trace.h"

namespace quellmark::metrics {
namespace {

using Samples = void (*)(const baseMetrics& base, SampleSink& sink,
                         const probe::ProbeDiagnostics& diagnostics);

// One family over the diagnostics, its samples chosen by `samples`.
class diagnosticMetric final : public stateMetric {
 public:
  diagnosticMetric(baseMetrics base, const MetricState& state, Samples samples)
      : stateMetric(std::move(base), state), samples_(samples) {}

  // The diagnostics are fetched once and held for the whole call, so the samples of one family
  // come from a single reading of the state.
  void Collect(SampleSink& sink) const override {
    if (const auto diagnostics = state_.Diagnostics()) samples_(base_, sink, *diagnostics);
  }

 private:
  // A plain function pointer: a lambda converts to it as long as it captures nothing, so what it
  // needs has to come through the parameters.
  Samples samples_;
};

// `labels` must name the values in the order in which `samples` passes them.
std::shared_ptr<Metric> newDiagnosticMetric(std::string fq_name, std::string help,
                                            std::vector<std::string> labels,
                                            const MetricState& state, Samples samples) {
  return std::make_shared<diagnosticMetric>(
      baseMetrics(std::move(fq_name), std::move(help), std::move(labels)), state, samples);
}

}  // namespace

std::shared_ptr<Metric> NewSSLProbeFailureInfo(std::string fq_name, std::string help,
                                               std::vector<std::string> labels,
                                               const MetricState& state) {
  return newDiagnosticMetric(
      std::move(fq_name), std::move(help), std::move(labels), state,
      [](const baseMetrics& base, SampleSink& sink, const probe::ProbeDiagnostics& diagnostics) {
        // The information is in the labels and the value is a constant 1. Without a failure the
        // family has no sample, rather than one with the value 0.
        if (const auto& failure = diagnostics.failure) {
          base.collect(sink, {failure->stage, failure->reason}, 1);
        }
      });
}

std::shared_ptr<Metric> NewSSLProbeDuration(std::string fq_name, std::string help,
                                            std::vector<std::string> labels,
                                            const MetricState& state) {
  return newDiagnosticMetric(
      std::move(fq_name), std::move(help), std::move(labels), state,
      [](const baseMetrics& base, SampleSink& sink, const probe::ProbeDiagnostics& diagnostics) {
        // No labels, so there is one sample whenever there are diagnostics, for a failed probe as
        // well.
        base.collect(sink, {}, diagnostics.seconds);
      });
}

std::shared_ptr<Metric> NewSSLProbePhaseDuration(std::string fq_name, std::string help,
                                                 std::vector<std::string> labels,
                                                 const MetricState& state) {
  return newDiagnosticMetric(
      std::move(fq_name), std::move(help), std::move(labels), state,
      [](const baseMetrics& base, SampleSink& sink, const probe::ProbeDiagnostics& diagnostics) {
        // A phase that was not recorded has no sample. Two entries for one phase would pass the
        // same label value twice.
        for (const probe::PhaseDuration& phase : diagnostics.phases) {
          base.collect(sink, {std::string(probe::PhaseName(phase.phase))}, phase.seconds);
        }
      });
}

std::shared_ptr<Metric> NewSSLTLSCipher(std::string fq_name, std::string help,
                                        std::vector<std::string> labels, const MetricState& state) {
  return newDiagnosticMetric(
      std::move(fq_name), std::move(help), std::move(labels), state,
      [](const baseMetrics& base, SampleSink& sink, const probe::ProbeDiagnostics& diagnostics) {
        // An empty name stands for no cipher suite and is left out instead of being shown as an
        // empty label.
        if (!diagnostics.cipher.empty()) base.collect(sink, {diagnostics.cipher}, 1);
      });
}

std::shared_ptr<Metric> NewSSLServedChainProblem(std::string fq_name, std::string help,
                                                 std::vector<std::string> labels,
                                                 const MetricState& state) {
  return newDiagnosticMetric(
      std::move(fq_name), std::move(help), std::move(labels), state,
      [](const baseMetrics& base, SampleSink& sink, const probe::ProbeDiagnostics& diagnostics) {
        // One sample per problem, with the problem's text as the label; a chain with none shows
        // nothing.
        for (const std::string& problem : diagnostics.problems) base.collect(sink, {problem}, 1);
      });
}

}  // namespace quellmark::metrics
