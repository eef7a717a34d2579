#include "service/probe_handler.h"

#include <algorithm>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/config_cache.h"
#include "http/url_path.h"
#include "log/logger.h"
#include "probe/dial.h"
#include "probe/every_address.h"
#include "probe/module_probe.h"
#include "probe/probe_context.h"
#include "probe/probe_settings.h"
#include "service/mode_output.h"
#include "service/probe_allow_list.h"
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
asio::awaitable<void> watchClient(const http::Request& request,
                                  asio::cancellation_signal& client_left) {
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

// Runs the probe for as long as the client waits for it: its context's cancellation is
// `client_left`, which fires when the client goes away.
asio::awaitable<ProbeOutcomes> probeWhileClientWaits(const http::Request& request,
                                                     asio::cancellation_signal& client_left,
                                                     std::string target,
                                                     probe::ProbeSettings settings,
                                                     probe::TraceUse traces) {
  probe::ProbeContext context = probe::NewProbeContext(settings.Timeout, client_left.slot());
  if (!request.client_gone) {
    co_return co_await probe::ProbeModule(context, std::move(target), std::move(settings), traces);
  }
  const auto executor = co_await asio::this_coro::executor;
  auto [order, probe_failure, outcome, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(
              executor, probe::ProbeModule(context, std::move(target), std::move(settings), traces),
              asio::deferred),
          asio::co_spawn(executor, watchClient(request, client_left), asio::deferred))
          .async_wait(stopWatchingWhenProbeEnds(), asio::use_awaitable);
  if (probe_failure) std::rethrow_exception(probe_failure);
  co_return std::move(outcome);
}

}  // namespace

asio::awaitable<void> ProbeHandler::Serve(const http::Request& request,
                                          http::Response& response) const {
  // Every request sees the file as it now reads; the cache decodes it again only when
  // it has changed.
  auto read = file_->Read(config_path_);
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
  const probe::TraceUse traces = output_.ProbeTraces(request);
  asio::cancellation_signal client_left;
  probe::ProbeSettings settings =
      probe::NewProbeSettings(module, target, timeout, output_.Settings());
  settings.DeniedAddresses = config.SSL.ProbeDeniedAddresses;
  ProbeOutcomes outcomes =
      co_await probeWhileClientWaits(request, client_left, target, std::move(settings), traces);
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
      if (probe.Address.empty()) {
        log::Errorf("Probe error: %v", probe.Outcome.error());
      } else {
        log::Errorf("Probe error (address %s): %v", probe.Address, probe.Outcome.error());
      }
      probe.Outcome = probe::FailedProbeResult(module.Prober);
    }
  }
  output_.AnswerProbe(request, response, {module_name, module, target, traces, outcomes});
}

}  // namespace quellmark::service
