#include "service/metrics_collection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ticker.h"
#include "config/command_line.h"
#include "config/config.h"
#include "config/config_file.h"
#include "log/logger.h"
#include "metrics/metric_state.h"
#include "probe/probe_context.h"
#include "probe/probe_settings.h"
#include "probe/ssl_prober.h"

// As in src/probe/tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::service {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Read once and shared, read-only, by the collector and every target task.
using SharedConfig = std::shared_ptr<const config::Config>;

// One probe of one target, whose fields the task owns.
asio::awaitable<void> probeTarget(SharedConfig config, config::TargetConfig target) {
  const auto& modules = config->SSL.Modules;
  auto module = modules.find(target.Module);
  if (module == modules.end()) module = modules.find(config->SSL.DefaultModule);
  if (module == modules.end()) {
    log::Errorf("Module %s not found and default module is invalid", target.Module);
    co_return;
  }
  const std::string& prober = module->second.Prober;
  if (prober != "tcp" && prober != "https") {
    log::Errorf("Unsupported prober: %s", prober);
    co_return;
  }
  probe::ProbeSettings settings =
      probe::NewProbeSettings(module->second, target.URL, probe::kDefaultProbeTimeout);
  const probe::ProbeContext context = probe::NewProbeContext(settings.Timeout);
  Result<probe::ProbeResult> outcome;
  if (prober == "tcp") {
    outcome = co_await probe::sslProber.ProbeTCP(context, target.URL, std::move(settings));
  } else {
    outcome = co_await probe::sslProber.ProbeHTTPS(context, target.URL, std::move(settings));
  }
  if (!outcome) {
    log::Errorf("Error probing %s: %v", target.URL, outcome.error());
    outcome = probe::FailedProbeResult(prober);
  }
  metrics::CollectMetrics(&*outcome);
}

// Logs what escaped a target task: probes report their failures as values, so this
// is a fault of ours, and the sweep goes on without that target.
void logEscapedFailure(const config::TargetConfig& target, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log::Errorf("Error probing %s: %s", target.URL, std::string_view(error.what()));
  } catch (...) {
    log::Errorf("Error probing %s: unknown failure", target.URL);
  }
}

// Probes every target, kMaxProbesInFlight at a time in the order of the file, and
// returns when the last probe has ended. Runs on a strand, on which the tasks' endings
// are counted and the next targets started.
asio::awaitable<void> collectFromAllTargets(SharedConfig config, NextLoop probe_loop) {
  const auto strand = co_await asio::this_coro::executor;
  const std::vector<config::TargetConfig>& targets = config->SSL.Targets;
  std::size_t next = 0;
  std::size_t running = 0;
  asio::steady_timer all_ended(strand, asio::steady_timer::time_point::max());
  const auto startNext = [&](const auto& self) -> void {
    const config::TargetConfig& target = targets[next++];
    ++running;
    asio::co_spawn(probe_loop(), probeTarget(config, target),
                   asio::bind_executor(strand, [&](std::exception_ptr failure) {
                     if (failure) logEscapedFailure(target, failure);
                     --running;
                     if (next < targets.size()) {
                       self(self);
                     } else if (running == 0) {
                       all_ended.cancel();
                     }
                   }));
  };
  while (next < targets.size() && running < kMaxProbesInFlight) startNext(startNext);
  if (running > 0) co_await all_ended.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The collector task: one sweep at once, then one per tick, for ever. A plain function
// that hands back the task: GCC 12 destroys some temporaries of a co_await twice when
// a coroutine suspended there is destroyed, as the event loop does at exit.
asio::awaitable<void> periodicallyCollectMetrics(const Strand& strand, SharedConfig config,
                                                 NextLoop probe_loop) {
  return RunPeriodically(asio::steady_timer(strand), kCollectionPeriod, [config, probe_loop] {
    return collectFromAllTargets(config, probe_loop);
  });
}

}  // namespace

void StartMetricsCollection(asio::io_context& context, NextLoop probe_loop) {
  auto config = std::make_shared<config::Config>();
  if (auto read = config::Unpack(config::Flags().config, *config); !read) {
    log::Errorf("Failed to load configuration: %v", read.error());
    return;
  }
  if (config->SSL.Targets.empty()) {
    log::Infof("No SSL targets configured, skipping metrics collection");
    return;
  }
  if (!probe_loop) probe_loop = [&context]() -> asio::io_context& { return context; };
  const Strand strand = asio::make_strand(context);
  asio::co_spawn(strand,
                 periodicallyCollectMetrics(strand, std::move(config), std::move(probe_loop)),
                 asio::detached);
}

}  // namespace quellmark::service
