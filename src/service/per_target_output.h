// The per-target mode's output: every swept (target, module[, address]) pair keeps its
// own series and status, /probe answers with the probe's own families (or its story),
// and the landing page lists every swept pair.
#ifndef QUELLMARK_SERVICE_PER_TARGET_OUTPUT_H_
#define QUELLMARK_SERVICE_PER_TARGET_OUTPUT_H_

#include "service/mode_output.h"

namespace quellmark::metrics {
class TargetSeries;
class TargetStatusBoard;
}  // namespace quellmark::metrics

namespace quellmark::service {

// Sweeps read the file afresh each time, at `ssl.interval`, and on SIGHUP; probes make
// their settings in the per-target mode and keep their diagnostics.
class PerTargetOutput final : public ModeOutput {
 public:
  // The stores (metrics::ProcessTargetSeries() and ProcessTargetStatus() in the
  // service) must outlive the output.
  PerTargetOutput(metrics::TargetSeries& series, metrics::TargetStatusBoard& status)
      : series_(series), status_(status) {}

  SweepPolicy Policy() const override;
  probe::SettingsMode Settings() const override { return probe::SettingsMode::kPerTarget; }
  probe::TraceUse SweepTraces() const override { return probe::TraceUse::kRead; }
  // Told with `debug=true`, else read.
  probe::TraceUse ProbeTraces(const http::Request& request) const override;

  // The pair's series and status are replaced by those of the outcome.
  void RecordSweep(const SweptOutcome& outcome) override;
  // Both stores drop every pair but `kept`.
  void EndSweep(const std::set<metrics::TargetKey>& kept) override;
  // The 200 answer carries the families of this one probe (each sample labelled with its
  // address under resolve_all), in the format and compression that the request
  // negotiates as a scrape does; with traces told, the probe's story instead, one per
  // address under resolve_all.
  void AnswerProbe(const http::Request& request, http::Response& response,
                   const AnsweredProbe& probe) override;
  http::Handler MetricsEndpoint() const override;
  std::function<std::string()> StatusTable() const override;

 private:
  metrics::TargetSeries& series_;
  metrics::TargetStatusBoard& status_;
};

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_PER_TARGET_OUTPUT_H_
