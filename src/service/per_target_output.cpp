#include "service/per_target_output.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <span>
#include <utility>

#include "http/url_path.h"
#include "metrics/exporter_registry.h"
#include "metrics/exposition_format.h"
#include "metrics/target_series.h"
#include "metrics/target_status.h"
#include "service/metrics_handler.h"
#include "service/probe_story.h"
#include "service/status_table.h"

namespace quellmark::service {
namespace {

// A probe's result with its diagnostics, and the address it dialled (empty unless the
// module probes every address of the target's name).
using AddressResult = std::pair<std::string, probe::ProbeResult>;

// The families of the probes of a module with resolve_all as one answer: each sample
// labelled with its probe's address (none for a name that gave no address), the probes
// in address order so that each family's samples stay sorted.
Result<std::vector<metrics::MetricFamily>> gatherAddresses(std::span<const AddressResult> probes) {
  std::vector<metrics::MetricFamily> merged;
  for (const metrics::FamilyDescription& description : metrics::SSLFamilyDescriptions()) {
    merged.push_back({description.name, description.help, {}});
  }
  for (const auto& [address, result] : probes) {
    auto families = metrics::GatherOneProbe(result);
    if (!families) return std::unexpected(families.error());
    if (!address.empty()) metrics::AddLabel(*families, {"address", address});
    for (metrics::MetricFamily& family : *families) {
      const auto into = std::ranges::find(merged, family.name, &metrics::MetricFamily::name);
      if (into != merged.end())
        std::ranges::move(family.samples, std::back_inserter(into->samples));
    }
  }
  std::erase_if(merged, [](const metrics::MetricFamily& family) { return family.samples.empty(); });
  return merged;
}

// The probes' metrics in the text format, or the error that stopped them.
std::string metricsText(const Result<std::vector<metrics::MetricFamily>>& families) {
  if (!families) return families.error().message() + "\n";
  std::string text;
  if (auto written = metrics::AppendExposition(text, metrics::Format::kText, *families); !written) {
    return written.error().message() + "\n";
  }
  return text;
}

}  // namespace

SweepPolicy PerTargetOutput::Policy() const {
  return {.reread_file = true,
          .interval_from_file = true,
          .wake_on_hangup = true,
          .one_probe_per_pair = true};
}

probe::TraceUse PerTargetOutput::ProbeTraces(const http::Request& request) const {
  return http::QueryValue(request.raw_query, "debug") == "true" ? probe::TraceUse::kTold
                                                                : probe::TraceUse::kRead;
}

void PerTargetOutput::RecordSweep(const SweptOutcome& outcome) {
  const metrics::TargetKey key{outcome.target.URL, outcome.module, outcome.address};
  const probe::ProbeResult diagnosed =
      probe::Diagnosed(std::move(outcome.result), outcome.trace.TakeDiagnostics());
  series_.Collect(key, outcome.target.Name, diagnosed);
  // "/probe" probes a module's own target in place of the one it is given.
  const std::string& own = outcome.config.SSL.Modules.at(outcome.module).Target;
  status_.Update(key, outcome.target.Name, diagnosed, std::time(nullptr),
                 own.empty() || own == outcome.target.URL);
}

void PerTargetOutput::EndSweep(const std::set<metrics::TargetKey>& kept) {
  series_.Retain(kept);
  status_.Retain(kept);
}

void PerTargetOutput::AnswerProbe(const http::Request& request, http::Response& response,
                                  const AnsweredProbe& probe) {
  std::vector<probe::AddressProbe>& outcomes = probe.outcomes;
  std::ranges::sort(outcomes, {}, &probe::AddressProbe::Address);
  std::vector<AddressResult> diagnosed;
  for (probe::AddressProbe& outcome : outcomes) {
    diagnosed.emplace_back(outcome.Address, probe::Diagnosed(std::move(*outcome.Outcome),
                                                             outcome.Trace.TakeDiagnostics()));
  }
  const bool resolve_all = probe.module.ResolveAll;
  const Result<std::vector<metrics::MetricFamily>> families =
      resolve_all ? gatherAddresses(diagnosed) : metrics::GatherOneProbe(diagnosed[0].second);
  if (probe.traces == probe::TraceUse::kTold) {
    response.status = 200;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    StoryAnswer answer;
    if (!resolve_all) {
      answer.Add(
          ProbeStory(probe.target, probe.module_name, diagnosed[0].second, metricsText(families)));
    } else {
      // One story per address, each with the metrics of its own probe.
      for (std::size_t i = 0; i < diagnosed.size(); ++i) {
        const auto& [address, result] = diagnosed[i];
        answer.Add(ProbeStory(probe.target, probe.module_name, result,
                              metricsText(gatherAddresses({&diagnosed[i], 1})), address));
      }
    }
    response.body = answer.Take();
    return;
  }
  MetricsHandler([&families](std::string& out, metrics::Format format) -> Status {
    if (!families) return std::unexpected(families.error());
    return metrics::AppendExposition(out, format, *families);
  }).ServeHTTP(request, response);
}

// A pair's series are rendered when its probe ends, so a scrape assembles anew only
// after one has.
http::Handler PerTargetOutput::MetricsEndpoint() const {
  return http::ImmediateHandler(MetricsHandler(
      [&series = series_](metrics::Format format) { return series.Assemble(format); },
      [&series = series_] { return series.Generation(); }));
}

std::function<std::string()> PerTargetOutput::StatusTable() const {
  return [&status = status_] { return RenderStatusTable(status.Sorted(), std::time(nullptr)); };
}

}  // namespace quellmark::service
