#include "service/probe_handler.h"

#include <algorithm>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/command_line.h"
#include "config/config_cache.h"
#include "http/url_path.h"
#include "log/logger.h"
#include "metrics/exporter_registry.h"
#include "metrics/exposition_format.h"
#include "metrics/metric_state.h"
#include "probe/dial.h"
#include "probe/every_address.h"
#include "probe/probe_context.h"
#include "probe/probe_settings.h"
#include "probe/probe_trace.h"
#include "probe/ssl_prober.h"
#include "probe/tls_config.h"
#include "service/metrics_handler.h"
#include "service/probe_allow_list.h"
#include "service/probe_story.h"
#include "service/scrape_timeout.h"

// As in src/probe/tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::service {

namespace asio = boost::asio;

namespace {

// One outcome, or, for a module with resolve_all, one per address of the target's name.
using ProbeOutcomes = std::vector<probe::AddressProbe>;

// Cancels the probe when the client leaves first; ends quietly when it is cancelled
// because the probe ended first.
asio::awaitable<void> watchClient(const http::Request& request, asio::cancellation_signal& client_left) {
  co_await request.client_gone();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) {
    client_left.emit(asio::cancellation_type::terminal);
  }
}

// When the probe ends, the watch is over; when the client leaves, the probe is
// cancelled through its own context and still awaited, so that its outcome counts.
struct stopWatchingWhenProbeEnds {
  asio::cancellation_type operator()(const std::exception_ptr&, const ProbeOutcomes&) const {
    return asio::cancellation_type::terminal;
  }
  asio::cancellation_type operator()(const std::exception_ptr&) const {
    return asio::cancellation_type::none;
  }
};

// What the probes' traces are for: nothing (the classic mode's answer reads none, and
// its probes skip the work that only diagnostics need), the diagnostics, or those and
// the story that `debug=true` asks for.
enum class Traces { kUnread, kRead, kTold };

// The probe proper, with the prober that the module chose.
asio::awaitable<ProbeOutcomes> runProbe(bool tcp, probe::ProbeContext context, std::string target,
                                        probe::ProbeSettings settings, Traces traces) {
  const bool tell = traces == Traces::kTold;
  if (settings.ResolveAll) {
    co_return co_await probe::ProbeEveryAddress(context, std::move(target), std::move(settings),
                                                tell);
  }
  ProbeOutcomes one(1);
  one[0].Trace = traces == Traces::kUnread ? probe::ProbeTrace::Unread() : probe::ProbeTrace(tell);
  context.Trace = &one[0].Trace;
  if (tcp) {
    one[0].Outcome =
        co_await probe::sslProber.ProbeTCP(context, std::move(target), std::move(settings));
  } else {
    one[0].Outcome =
        co_await probe::sslProber.ProbeHTTPS(context, std::move(target), std::move(settings));
  }
  co_return one;
}

// Runs the probe for as long as the client waits for it: its context's cancellation is
// `client_left`, which fires when the client goes away.
asio::awaitable<ProbeOutcomes> probeWhileClientWaits(const http::Request& request,
                                                     asio::cancellation_signal& client_left,
                                                     bool tcp, std::string target,
                                                     probe::ProbeSettings settings, Traces traces) {
  probe::ProbeContext context = probe::NewProbeContext(settings.Timeout, client_left.slot());
  if (!request.client_gone) {
    co_return co_await runProbe(tcp, context, std::move(target), std::move(settings), traces);
  }
  const auto executor = co_await asio::this_coro::executor;
  auto [order, probe_failure, outcome, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         runProbe(tcp, context, std::move(target), std::move(settings), traces),
                         asio::deferred),
          asio::co_spawn(executor, watchClient(request, client_left), asio::deferred))
          .async_wait(stopWatchingWhenProbeEnds(), asio::use_awaitable);
  if (probe_failure) std::rethrow_exception(probe_failure);
  co_return std::move(outcome);
}

// Where the outcome of a probe goes.
enum class Outcome { kIntoMetricState, kIntoAnswer };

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

asio::awaitable<void> handleSSLProbe(const http::Request& request, http::Response& response,
                                     Outcome destination) {
  // Every request sees the file as it now reads; it is decoded again only when it
  // has changed, and then the contexts of modules it no longer has are let go.
  static config::ConfigFileCache file(probe::RetainModuleContexts);
  auto read = file.Read(config::Flags().config);
  if (!read) {
    log::Errorf("Failed to load configuration: %v", read.error());
    http::ReplyError(response, 500, "Internal server error");
    co_return;
  }
  const config::Config& config = **read;

  std::string module_name = http::QueryValue(request.raw_query, "module");
  if (module_name.empty()) module_name = config.SSL.DefaultModule;
  if (module_name.empty()) {
    http::ReplyError(response, 400, "Module parameter must be set");
    co_return;
  }
  const auto found = config.SSL.Modules.find(module_name);
  if (found == config.SSL.Modules.end()) {
    http::ReplyError(response, 400, Sprintf("Unknown module %q", module_name));
    co_return;
  }
  const config::ModuleConfig& module = found->second;

  config::Duration timeout = module.Timeout;
  if (timeout == config::Duration::zero()) {
    auto announced = TimeoutFromScrapeHeader(request.Header(kScrapeTimeoutHeader));
    if (!announced) {
      http::ReplyError(response, 500,
                 Sprintf("Failed to parse timeout from Prometheus header: %s",
                         announced.error().message()));
      co_return;
    }
    timeout = *announced;
  }

  std::string target =
      module.Target.empty() ? http::QueryValue(request.raw_query, "target") : module.Target;
  if (target.empty()) {
    http::ReplyError(response, 400, "Target parameter is missing");
    co_return;
  }

  const bool tcp = module.Prober == "tcp";
  if (!tcp && module.Prober != "http" && module.Prober != "https") {
    http::ReplyError(response, 400, Sprintf("Unknown prober %q", module.Prober));
    co_return;
  }
  if (!probe::PreferredFamilyFromModule(module.PreferredIPProtocol)) {
    http::ReplyError(response, 400,
               Sprintf("Unknown preferred_ip_protocol %q", module.PreferredIPProtocol));
    co_return;
  }
  if (!AdmitProbeTarget(config.SSL, tcp, target, response)) co_return;
  // Only the per-target mode's answer tells the probe's story, and only when asked to.
  const bool debug =
      destination == Outcome::kIntoAnswer && http::QueryValue(request.raw_query, "debug") == "true";
  const Traces traces = destination == Outcome::kIntoMetricState ? Traces::kUnread
                        : debug                                  ? Traces::kTold
                                                                 : Traces::kRead;
  asio::cancellation_signal client_left;
  const probe::SettingsMode mode = destination == Outcome::kIntoAnswer
                                       ? probe::SettingsMode::kPerTarget
                                       : probe::SettingsMode::kClassic;
  probe::ProbeSettings settings = probe::NewProbeSettings(module, target, timeout, mode);
  settings.DeniedAddresses = config.SSL.ProbeDeniedAddresses;
  ProbeOutcomes outcomes = co_await probeWhileClientWaits(request, client_left, tcp, target,
                                                          std::move(settings), traces);
  // A name that leads only to denied addresses is refused as a target outside the
  // allow-list is: nothing was dialled, and the log already names each address.
  if (!config.SSL.ProbeDeniedAddresses.empty() &&
      std::ranges::all_of(outcomes, [](const probe::AddressProbe& probe) {
        return probe::FailedOnDeniedAddress(probe.Trace);
      })) {
    http::ReplyError(response, 403, "Target not allowed");
    co_return;
  }
  for (probe::AddressProbe& probe : outcomes) {
    if (!probe.Outcome) {
      log::Errorf("Probe error: %v", probe.Outcome.error());
      probe.Outcome = probe::FailedProbeResult(module.Prober);
    }
  }
  if (destination == Outcome::kIntoMetricState) {
    for (probe::AddressProbe& probe : outcomes) metrics::CollectMetrics(&*probe.Outcome);
    co_return;
  }
  std::ranges::sort(outcomes, {}, &probe::AddressProbe::Address);
  std::vector<AddressResult> diagnosed;
  for (probe::AddressProbe& probe : outcomes) {
    diagnosed.emplace_back(
        probe.Address, probe::Diagnosed(std::move(*probe.Outcome), probe.Trace.TakeDiagnostics()));
  }
  const Result<std::vector<metrics::MetricFamily>> families =
      module.ResolveAll ? gatherAddresses(diagnosed) : metrics::GatherOneProbe(diagnosed[0].second);
  if (debug) {
    response.status = 200;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    StoryAnswer answer;
    if (!module.ResolveAll) {
      answer.Add(ProbeStory(target, module_name, diagnosed[0].second, metricsText(families)));
    } else {
      // One story per address, each with the metrics of its own probe.
      for (std::size_t i = 0; i < diagnosed.size(); ++i) {
        const auto& [address, result] = diagnosed[i];
        answer.Add(ProbeStory(target, module_name, result,
                              metricsText(gatherAddresses({&diagnosed[i], 1})), address));
      }
    }
    response.body = answer.Take();
    co_return;
  }
  MetricsHandler([&families](std::string& out, metrics::Format format) -> Status {
    if (!families) return std::unexpected(families.error());
    return metrics::AppendExposition(out, format, *families);
  }).ServeHTTP(request, response);
}

}  // namespace

asio::awaitable<void> HandleSSLProbe(const http::Request& request, http::Response& response) {
  return handleSSLProbe(request, response, Outcome::kIntoMetricState);
}

asio::awaitable<void> HandleSSLProbeAlone(const http::Request& request, http::Response& response) {
  return handleSSLProbe(request, response, Outcome::kIntoAnswer);
}

}  // namespace quellmark::service
