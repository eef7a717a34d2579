#include "service/metrics_collection.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/ticker.h"
#include "config/command_line.h"
#include "config/config.h"
#include "config/config_cache.h"
#include "config/config_file.h"
#include "log/logger.h"
#include "metrics/metric_state.h"
#include "metrics/target_series.h"
#include "metrics/target_status.h"
#include "probe/every_address.h"
#include "probe/probe_context.h"
#include "probe/probe_settings.h"
#include "probe/probe_trace.h"
#include "probe/ssl_prober.h"
#include "probe/tls_config.h"

// As in src/probe/tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::service {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Read once and shared, read-only, by the collector and every target task.
using SharedConfig = std::shared_ptr<const config::Config>;

// Takes the outcome of each probe of a sweep: the target, the name of the module it
// was probed with, the address probed (empty unless the module probes every address),
// the result (a failed probe's stand-in when it failed) and what the probe told of
// itself.
using OutcomeSink = std::function<void(const config::TargetConfig& target,
                                       const std::string& module, const std::string& address,
                                       probe::ProbeResult result, probe::ProbeTrace& trace)>;

using Module = std::map<std::string, config::ModuleConfig>::const_iterator;

// The module that a sweep probes `target` with: its own, else the default one.
std::optional<Module> sweepModule(const config::Config& config,
                                  const config::TargetConfig& target) {
  const auto& modules = config.SSL.Modules;
  auto module = modules.find(target.Module);
  if (module == modules.end()) module = modules.find(config.SSL.DefaultModule);
  if (module == modules.end()) return std::nullopt;
  return module;
}

// One probe of one target, whose fields the task owns.
asio::awaitable<void> probeTarget(SharedConfig config, config::TargetConfig target,
                                  probe::SettingsMode mode, OutcomeSink sink) {
  const std::optional<Module> module = sweepModule(*config, target);
  if (!module) {
    log::Errorf("Module %s not found and default module is invalid", target.Module);
    co_return;
  }
  const std::string& prober = (*module)->second.Prober;
  if (prober != "tcp" && prober != "https") {
    log::Errorf("Unsupported prober: %s", prober);
    co_return;
  }
  const std::string& family = (*module)->second.PreferredIPProtocol;
  if (!probe::PreferredFamilyFromModule(family)) {
    log::Errorf("Unsupported preferred_ip_protocol: %s", family);
    co_return;
  }
  const auto report = [&](const std::string& address, Result<probe::ProbeResult> outcome,
                          probe::ProbeTrace& trace) {
    if (!outcome) {
      log::Errorf("Error probing %s: %v", target.URL, outcome.error());
      outcome = probe::FailedProbeResult(prober);
    }
    sink(target, (*module)->first, address, std::move(*outcome), trace);
  };
  probe::ProbeSettings settings =
      probe::NewProbeSettings((*module)->second, target.URL, probe::kDefaultProbeTimeout, mode);
  settings.DeniedAddresses = config->SSL.ProbeDeniedAddresses;
  probe::ProbeContext context = probe::NewProbeContext(settings.Timeout);
  if (settings.ResolveAll) {
    std::vector<probe::AddressProbe> probes =
        co_await probe::ProbeEveryAddress(context, target.URL, std::move(settings));
    for (probe::AddressProbe& probe : probes) {
      report(probe.Address, std::move(probe.Outcome), probe.Trace);
    }
    co_return;
  }
  // The classic state reads nothing of a trace: its probes skip what only diagnostics need.
  probe::ProbeTrace trace =
      mode == probe::SettingsMode::kClassic ? probe::ProbeTrace::Unread() : probe::ProbeTrace();
  context.Trace = &trace;
  Result<probe::ProbeResult> outcome;
  if (prober == "tcp") {
    outcome = co_await probe::sslProber.ProbeTCP(context, target.URL, std::move(settings));
  } else {
    outcome = co_await probe::sslProber.ProbeHTTPS(context, target.URL, std::move(settings));
  }
  report("", std::move(outcome), trace);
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

// Probes `targets`, kMaxProbesInFlight at a time in their order, and returns when the
// last probe has ended. Runs on a strand, on which the tasks' endings are counted and
// the next targets started.
//
// REQUIRES: `targets` outlives the returned task (the configuration's own list, which
// `config` holds, or the caller's, which it awaits).
asio::awaitable<void> probeAll(SharedConfig config, std::span<const config::TargetConfig> targets,
                               probe::SettingsMode mode, NextLoop probe_loop, OutcomeSink sink) {
  const auto strand = co_await asio::this_coro::executor;
  std::size_t next = 0;
  std::size_t running = 0;
  asio::steady_timer all_ended(strand, asio::steady_timer::time_point::max());
  const auto startNext = [&](const auto& self) -> void {
    const config::TargetConfig& target = targets[next++];
    ++running;
    asio::co_spawn(probe_loop(), probeTarget(config, target, mode, sink),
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

// The classic sweep: every target of the file read at start, each outcome folded into
// the one metric state.
asio::awaitable<void> collectFromAllTargets(SharedConfig config, NextLoop probe_loop) {
  return probeAll(
      config, config->SSL.Targets, probe::SettingsMode::kClassic, std::move(probe_loop),
      [](const config::TargetConfig&, const std::string&, const std::string&,
         probe::ProbeResult result, probe::ProbeTrace&) { metrics::CollectMetrics(&result); });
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

// What the per-target collector keeps from one sweep to the next; used on its strand.
struct PerTargetSweeps {
  config::ConfigFileCache file{probe::RetainModuleContexts};
  SharedConfig config;  // of the latest sweep that could read the file; null before
  bool reported_no_targets = false;
};

// How long the sweeps of `config` wait between them.
config::Duration sweepInterval(const config::Config& config) {
  return config.SSL.Interval.value_or(kCollectionPeriod);
}

// The file as it now reads, or null when it cannot be read or decoded, or asks for
// sweeps closer together than the minimum or further apart than the maximum (logged).
SharedConfig readConfig(PerTargetSweeps& sweeps) {
  const std::string& path = config::Flags().config;
  // A missing file would decode as an empty one and drop every target's series.
  if (struct stat info; ::stat(path.c_str(), &info) != 0) {
    log::Errorf("Failed to load configuration: %v", FileError{"open", path, errno}.ToError());
    return nullptr;
  }
  auto read = sweeps.file.Read(path);
  if (!read) {
    log::Errorf("Failed to load configuration: %v", read.error());
    return nullptr;
  }
  const config::Duration interval = sweepInterval(**read);
  if (interval < kMinimumCollectionPeriod) {
    log::Errorf("Failed to load configuration: %s", "ssl.interval must be at least 1s");
    return nullptr;
  }
  if (interval > kMaximumCollectionPeriod) {
    log::Errorf("Failed to load configuration: %s", "ssl.interval must be at most 168h");
    return nullptr;
  }
  return *read;
}

// The pairs that the probes of one sweep reported, from whichever loop they ran on.
struct ReportedPairs {
  std::mutex mu;
  std::set<metrics::TargetKey> keys;  // guarded by mu

  void Add(const metrics::TargetKey& key) {
    std::lock_guard lock(mu);
    keys.insert(key);
  }
  std::set<metrics::TargetKey> Take() {
    std::lock_guard lock(mu);
    return std::move(keys);
  }
};

// A per-target sweep: the file read afresh, each (target, module) pair probed once, the
// outcomes kept pair by pair, and the pairs that the file no longer lists dropped at
// the end. A file that cannot be read leaves the previous targets and series alone.
asio::awaitable<void> sweepPerTarget(std::shared_ptr<PerTargetSweeps> sweeps, NextLoop probe_loop) {
  if (SharedConfig read = readConfig(*sweeps)) sweeps->config = std::move(read);
  if (!sweeps->config) co_return;
  const SharedConfig config = sweeps->config;

  std::vector<config::TargetConfig> targets;
  std::set<metrics::TargetKey> listed;
  std::set<metrics::TargetKey> kept;  // whose series stay when the sweep ends
  for (const config::TargetConfig& target : config->SSL.Targets) {
    const std::optional<Module> module = sweepModule(*config, target);
    // A target without a module is left to probeTarget, which reports it; a pair listed
    // twice is probed once, under the name it has first.
    if (!module || listed.insert({target.URL, (*module)->first}).second) {
      targets.push_back(target);
      // The addresses of a name are known only once its probes report them.
      if (module && !(*module)->second.ResolveAll) kept.insert({target.URL, (*module)->first});
    }
  }
  if (targets.empty() != sweeps->reported_no_targets) {
    sweeps->reported_no_targets = targets.empty();
    if (targets.empty()) log::Infof("No SSL targets configured, skipping metrics collection");
  }
  // A named sink: GCC 12 mishandles a temporary lambda with captures in a co_await.
  auto reported = std::make_shared<ReportedPairs>();
  OutcomeSink record = [config, reported](const config::TargetConfig& target,
                                          const std::string& module, const std::string& address,
                                          probe::ProbeResult result, probe::ProbeTrace& trace) {
    const metrics::TargetKey key{target.URL, module, address};
    reported->Add(key);
    const probe::ProbeResult diagnosed =
        probe::Diagnosed(std::move(result), trace.TakeDiagnostics());
    metrics::ProcessTargetSeries().Collect(key, target.Name, diagnosed);
    // "/probe" probes a module's own target in place of the one it is given.
    const std::string& own = config->SSL.Modules.at(module).Target;
    metrics::ProcessTargetStatus().Update(key, target.Name, diagnosed, std::time(nullptr),
                                          own.empty() || own == target.URL);
  };
  co_await probeAll(config, targets, probe::SettingsMode::kPerTarget, std::move(probe_loop),
                    std::move(record));
  kept.merge(reported->Take());
  metrics::ProcessTargetSeries().Retain(kept);
  metrics::ProcessTargetStatus().Retain(kept);
}

// SIGHUPs and the schedule they wake; used on the collector's strand. A SIGHUP before
// the schedule exists (during the first sweep) wakes it as soon as it does.
struct Hangups {
  explicit Hangups(const Strand& strand) : signals(strand, SIGHUP) {}

  asio::signal_set signals;
  std::shared_ptr<Ticker> ticker;  // null until the first sweep has ended
  bool pending = false;

  void Wake() {
    if (ticker) {
      ticker->Wake();
    } else {
      pending = true;
    }
  }
};

// Wakes the schedule on every SIGHUP, for as long as the process runs.
asio::awaitable<void> wakeOnHangup(std::shared_ptr<Hangups> hangups) {
  for (;;) {
    const auto [error, signal_number] =
        co_await hangups->signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    log::Infof("service received signal: hangup, sweeping the targets of the file");
    hangups->Wake();
  }
}

// The per-target collector task: a sweep at once, then one per tick and one for each
// SIGHUP (at once, or right after the sweep that is running), for ever.
asio::awaitable<void> collectPerTarget(Strand strand, std::shared_ptr<Hangups> hangups,
                                       NextLoop probe_loop) {
  auto sweeps = std::make_shared<PerTargetSweeps>();
  co_await sweepPerTarget(sweeps, probe_loop);
  // The interval of the file that the latest sweep read; edits take effect after it.
  const auto interval = [&sweeps] {
    return sweeps->config ? sweepInterval(*sweeps->config) : config::Duration(kCollectionPeriod);
  };
  hangups->ticker = std::make_shared<Ticker>(asio::steady_timer(strand), interval());
  if (std::exchange(hangups->pending, false)) hangups->ticker->Wake();
  for (;;) {
    co_await hangups->ticker->Tick();
    co_await sweepPerTarget(sweeps, probe_loop);
    hangups->ticker->SetPeriod(interval());
  }
}

}  // namespace

BeginSweeps SetUpPerTargetCollection(asio::io_context& context, NextLoop probe_loop) {
  if (!probe_loop) probe_loop = [&context]() -> asio::io_context& { return context; };
  const Strand strand = asio::make_strand(context);
  // Subscribed before the first sweep, so that no SIGHUP ends the process from here on.
  auto hangups = std::make_shared<Hangups>(strand);
  asio::co_spawn(strand, wakeOnHangup(hangups), asio::detached);
  return [strand, hangups = std::move(hangups), probe_loop = std::move(probe_loop)] {
    asio::co_spawn(strand, collectPerTarget(strand, hangups, probe_loop), asio::detached);
  };
}

BeginSweeps SetUpMetricsCollection(asio::io_context& context, NextLoop probe_loop) {
  auto config = std::make_shared<config::Config>();
  if (auto read = config::Unpack(config::Flags().config, *config); !read) {
    log::Errorf("Failed to load configuration: %v", read.error());
    return {};
  }
  if (config->SSL.Targets.empty()) {
    log::Infof("No SSL targets configured, skipping metrics collection");
    return {};
  }
  if (!probe_loop) probe_loop = [&context]() -> asio::io_context& { return context; };
  const Strand strand = asio::make_strand(context);
  return [strand, config = std::move(config), probe_loop = std::move(probe_loop)] {
    asio::co_spawn(strand, periodicallyCollectMetrics(strand, config, probe_loop), asio::detached);
  };
}

}  // namespace quellmark::service
