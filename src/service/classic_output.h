// The classic mode's output: one process-wide metric state that every probe, swept or
// asked for through /probe, folds its result into, and that the metrics endpoint shows.
#ifndef QUELLMARK_SERVICE_CLASSIC_OUTPUT_H_
#define QUELLMARK_SERVICE_CLASSIC_OUTPUT_H_

#include "service/mode_output.h"

namespace quellmark::metrics {
class MetricState;
}

namespace quellmark::service {

// Sweeps read the file once and probe every listed target each minute; /probe answers
// 200 with an empty body whatever the outcome; probe traces are not read; the landing
// page has no table.
class ClassicOutput final : public ModeOutput {
 public:
  // `state` (metrics::ProcessMetricState() in the service) must outlive the output.
  explicit ClassicOutput(metrics::MetricState& state) : state_(state) {}

  SweepPolicy Policy() const override { return {}; }
  probe::SettingsMode Settings() const override { return probe::SettingsMode::kClassic; }
  probe::TraceUse SweepTraces() const override { return probe::TraceUse::kUnread; }
  probe::TraceUse ProbeTraces(const http::Request&) const override {
    return probe::TraceUse::kUnread;
  }

  void RecordSweep(const SweptOutcome& outcome) override;
  void EndSweep(const std::set<metrics::TargetKey>&) override {}
  void AnswerProbe(const http::Request& request, http::Response& response,
                   const AnsweredProbe& probe) override;
  http::Handler MetricsEndpoint() const override;
  std::function<std::string()> StatusTable() const override { return {}; }

 private:
  metrics::MetricState& state_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_CLASSIC_OUTPUT_H_
