#include "service/sweeps.h"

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
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/ticker.h"
#include "config/config.h"
#include "config/config_cache.h"
#include "log/logger.h"
#include "metrics/target_series.h"
#include "probe/module_probe.h"
#include "probe/probe_context.h"
#include "probe/probe_settings.h"
#include "service/mode_output.h"

// As in src/probe/tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quellmark::service {

namespace asio = boost::asio;

using Strand = asio::strand<asio::io_context::executor_type>;

// Read once and shared, read-only, by the collector and every target task.
using SharedConfig = std::shared_ptr<const config::Config>;

// What the sweeps keep from one to the next. Fixed at construction but for the fields
// marked otherwise, which are used on the strand.
struct Sweeps::State {
  State(asio::io_context& context, NextLoop loop, ModeOutput& mode_output, std::string path,
        std::shared_ptr<config::ConfigFileCache> cache)
      : strand(asio::make_strand(context)),
        probe_loop(std::move(loop)),
        output(mode_output),
        policy(mode_output.Policy()),
        config_path(std::move(path)),
        file(std::move(cache)),
        hangups(strand) {}

  const Strand strand;
  const NextLoop probe_loop;
  ModeOutput& output;
  const SweepPolicy policy;
  const std::string config_path;
  const std::shared_ptr<config::ConfigFileCache> file;

  // On the strand: the file of the latest sweep that could read it (null before), and
  // whether the latest sweep said it had no targets.
  SharedConfig config;
  bool reported_no_targets = false;

  // SIGHUPs and the schedule they wake; used on the strand. A SIGHUP before the
  // schedule exists (during the first sweep) wakes it as soon as it does.
  asio::signal_set hangups;
  std::shared_ptr<Ticker> ticker;  // null until the first sweep has ended
  bool hangup_pending = false;
};

namespace {

using State = Sweeps::State;
using Module = std::map<std::string, config::ModuleConfig>::const_iterator;

// The pairs that the probes of one sweep reported, from whichever loop they ran on.
struct ReportedPairs {
  std::mutex mu;
  std::set<metrics::TargetKey> keys;  // guarded by mu

  void Add(const std::string& target, const std::string& module, const std::string& address) {
    std::lock_guard lock(mu);
    keys.emplace(target, module, address);
  }
  std::set<metrics::TargetKey> Take() {
    std::lock_guard lock(mu);
    return std::move(keys);
  }
};

// The module that a sweep probes `target` with: its own, else the default one.
std::optional<Module> sweepModule(const config::Config& config,
                                  const config::TargetConfig& target) {
  const auto& modules = config.SSL.Modules;
  auto module = modules.find(target.Module);
  if (module == modules.end()) module = modules.find(config.SSL.DefaultModule);
  if (module == modules.end()) return std::nullopt;
  return module;
}

// Where the outcomes of one sweep's probes go: the output, and the pairs reported when
// the policy keeps them.
struct SweepSink {
  ModeOutput& output;
  std::shared_ptr<ReportedPairs> reported;  // null unless the policy keeps pairs
};

// One probe of one target, whose fields the task owns.
asio::awaitable<void> probeTarget(SharedConfig config, config::TargetConfig target,
                                  const State& state, SweepSink sink) {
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
  probe::ProbeSettings settings = probe::NewProbeSettings(
      (*module)->second, target.URL, probe::kDefaultProbeTimeout, state.output.Settings());
  settings.DeniedAddresses = config->SSL.ProbeDeniedAddresses;
  probe::ProbeContext context = probe::NewProbeContext(settings.Timeout);
  std::vector<probe::AddressProbe> probes = co_await probe::ProbeModule(
      std::move(context), target.URL, std::move(settings), state.output.SweepTraces());
  for (probe::AddressProbe& probe : probes) {
    if (!probe.Outcome) {
      if (probe.Address.empty()) {
        log::Errorf("Error probing %s: %v", target.URL, probe.Outcome.error());
      } else {
        log::Errorf("Error probing %s (address %s): %v", target.URL, probe.Address,
                    probe.Outcome.error());
      }
      probe.Outcome = probe::FailedProbeResult(prober);
    }
    if (sink.reported) sink.reported->Add(target.URL, (*module)->first, probe.Address);
    sink.output.RecordSweep(
        {*config, target, (*module)->first, probe.Address, *probe.Outcome, probe.Trace});
  }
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
                               const State& state, SweepSink sink) {
  const auto strand = co_await asio::this_coro::executor;
  std::size_t next = 0;
  std::size_t running = 0;
  asio::steady_timer all_ended(strand, asio::steady_timer::time_point::max());
  const auto startNext = [&](const auto& self) -> void {
    const config::TargetConfig& target = targets[next++];
    ++running;
    asio::co_spawn(state.probe_loop(), probeTarget(config, target, state, sink),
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

// How long the sweeps of `config` wait between them.
config::Duration sweepInterval(const State& state, const config::Config* config) {
  if (!state.policy.interval_from_file || config == nullptr) return kCollectionPeriod;
  return config->SSL.Interval.value_or(kCollectionPeriod);
}

// The file as it now reads, or null when it cannot be read or decoded, or asks for
// sweeps closer together than the minimum or further apart than the maximum (logged).
SharedConfig rereadConfig(const State& state) {
  const std::string& path = state.config_path;
  // A missing file would decode as an empty one and drop every target's series.
  if (struct stat info; ::stat(path.c_str(), &info) != 0) {
    log::Errorf("Failed to load configuration: %v", FileError{"open", path, errno}.ToError());
    return nullptr;
  }
  auto read = state.file->Read(path);
  if (!read) {
    log::Errorf("Failed to load configuration: %v", read.error());
    return nullptr;
  }
  const config::Duration interval = sweepInterval(state, read->get());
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

// A sweep that keeps pairs: each (target, module) pair probed once, and the sweep
// ended with the pairs that the file lists and those that the probes reported, so
// that the output lets go of every other.
asio::awaitable<void> sweepPairs(State& state, SharedConfig config) {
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
  if (targets.empty() != state.reported_no_targets) {
    state.reported_no_targets = targets.empty();
    if (targets.empty()) log::Infof("No SSL targets configured, skipping metrics collection");
  }
  // A named sink: GCC 12 destroys a temporary that holds a shared_ptr in a co_await twice.
  const SweepSink sink{state.output, std::make_shared<ReportedPairs>()};
  co_await probeAll(config, targets, state, sink);
  kept.merge(sink.reported->Take());
  state.output.EndSweep(kept);
}

asio::awaitable<void> sweep(State& state) {
  if (state.policy.reread_file) {
    if (SharedConfig read = rereadConfig(state)) state.config = std::move(read);
  }
  if (!state.config) co_return;
  const SharedConfig config = state.config;
  if (state.policy.one_probe_per_pair) {
    co_await sweepPairs(state, config);
    co_return;
  }
  // Every target as listed, from the configuration's own list.
  const SweepSink sink{state.output, nullptr};
  co_await probeAll(config, config->SSL.Targets, state, sink);
  state.output.EndSweep({});
}

// Wakes the schedule on every SIGHUP, for as long as the process runs.
asio::awaitable<void> wakeOnHangup(std::shared_ptr<State> state) {
  for (;;) {
    const auto [error, signal_number] =
        co_await state->hangups.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    log::Infof("service received signal: hangup, sweeping the targets of the file");
    if (state->ticker) {
      state->ticker->Wake();
    } else {
      state->hangup_pending = true;
    }
  }
}

// The collector task: a sweep at once, then one per tick and one for each SIGHUP that
// the policy takes (at once, or right after the sweep that is running), for ever.
asio::awaitable<void> sweepForEver(std::shared_ptr<State> state) {
  co_await sweep(*state);
  // The interval of the file that the latest sweep read; edits take effect after it.
  const auto interval = [&state] { return sweepInterval(*state, state->config.get()); };
  state->ticker = std::make_shared<Ticker>(asio::steady_timer(state->strand), interval());
  if (std::exchange(state->hangup_pending, false)) state->ticker->Wake();
  for (;;) {
    co_await state->ticker->Tick();
    const bool had_file = state->config != nullptr;
    co_await sweep(*state);
    if (!had_file && state->config) {
      // Until a sweep has read the file there is no schedule to keep: the first that
      // does starts it, as the first sweep does with a file that reads at start. Kept
      // from the start of the process instead, a shorter interval would have the next
      // sweep come due at once, right behind this one.
      state->ticker->Restart(interval());
    } else {
      state->ticker->SetPeriod(interval());
    }
  }
}

}  // namespace

Sweeps::Sweeps(asio::io_context& context, NextLoop probe_loop, ModeOutput& output,
               std::string config_path, std::shared_ptr<config::ConfigFileCache> file) {
  if (!probe_loop) probe_loop = [&context]() -> asio::io_context& { return context; };
  state_ = std::make_shared<State>(context, std::move(probe_loop), output, std::move(config_path),
                                   std::move(file));
  // Subscribed before the first sweep, so that no SIGHUP ends the process from here on.
  if (state_->policy.wake_on_hangup) {
    state_->hangups.add(SIGHUP);
    asio::co_spawn(state_->strand, wakeOnHangup(state_), asio::detached);
  }
}

Sweeps::~Sweeps() = default;

BeginSweeps Sweeps::Prepare() {
  if (!state_->policy.reread_file) {
    auto read = state_->file->Read(state_->config_path);
    if (!read) {
      log::Errorf("Failed to load configuration: %v", read.error());
      return {};
    }
    if ((*read)->SSL.Targets.empty()) {
      log::Infof("No SSL targets configured, skipping metrics collection");
      return {};
    }
    state_->config = std::move(*read);
  }
  return [state = state_] { asio::co_spawn(state->strand, sweepForEver(state), asio::detached); };
}

asio::awaitable<void> Sweeps::SweepOnce() { return sweep(*state_); }

}  // namespace quellmark::service
