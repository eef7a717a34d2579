#include "service/exporter.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <memory>
#include <optional>

#include "base/allocator_memory.h"
#include "base/event.h"
#include "base/resource_limits.h"
#include "config/command_line.h"
#include "config/config_cache.h"
#include "log/logger.h"
#include "metrics/metric_state.h"
#include "metrics/target_series.h"
#include "metrics/target_status.h"
#include "probe/tls_client.h"
#include "probe/tls_config.h"
#include "service/classic_output.h"
#include "service/io_runtime.h"
#include "service/memory_release.h"
#include "service/per_target_output.h"
#include "service/probe_handler.h"
#include "service/server.h"
#include "service/signal_watcher.h"
#include "service/sweeps.h"

namespace quellmark::service {
namespace {

// Calls the server's Run and records how it ended; whatever the outcome, the
// service is then to exit.
boost::asio::awaitable<void> runTask(Server& server, NextLoop connection_loop,
                                     BeginSweeps begin_sweeps, Event& ended) {
  Status served;
  try {
    served = co_await server.Run(std::move(connection_loop), std::move(begin_sweeps));
  } catch (const std::exception& failure) {
    served = Fail(failure.what());
  }
  if (!served) {
    log::Errorf("Run error: %v", served.error());
    server.Error = served.error();
  }
  server.Exit();
  ended.Raise();
}

// The output of the mode that the configuration asks for, over the process-wide stores;
// the one place that reads the mode.
std::unique_ptr<ModeOutput> newModeOutput(const config::Config& config) {
  if (config.PerTarget) {
    return std::make_unique<PerTargetOutput>(metrics::ProcessTargetSeries(),
                                             metrics::ProcessTargetStatus());
  }
  return std::make_unique<ClassicOutput>(metrics::ProcessMetricState());
}

// A reader of the configuration file for one user of it: decoded again only when it has
// changed, and then the contexts of modules it no longer has are let go.
std::shared_ptr<config::ConfigFileCache> newConfigFileCache() {
  return std::make_shared<config::ConfigFileCache>(probe::RetainModuleContexts);
}

// Past this point a further SIGINT or SIGTERM has nothing left to stop; it stays
// pending in this, the last thread, instead of cutting the orderly end short.
void holdStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

}  // namespace

Status Run(std::string_view name, std::string_view version,
           std::span<const std::string_view> args) {
  log::InitDefaultLog();
  KeepFreeMemoryReturnable();
  if (version.empty()) version = "1.0.0";
  if (auto raised = RaiseOpenFileLimit(); !raised) {
    log::Warningf("Cannot raise the open file limit: %v", raised.error());
  }
  // The mode's output outlives the server, whose routes refer to it, and everything
  // below, which refers to it too.
  std::unique_ptr<ModeOutput> output;
  Server server{std::string(name), std::string(version)};
  log::Infof("%s version: %s\n", server.Name, server.Version);

  // The loops are made, and the handlers of SIGINT and SIGTERM (and of SIGHUP when the
  // mode's sweeps take it) subscribed, before set-up writes the line that says the
  // service listens: a supervisor that signals as soon as it reads the line must reach
  // the orderly stop (or the sweep), not the signal's default end of the process.
  // The probe handler is declared before the runtime, so that it outlives the tasks
  // that refer to it; the sweeps after it, since what they hold belongs to its loops.
  std::optional<ProbeHandler> probe_handler;
  std::optional<IoRuntime> runtime;
  std::optional<Sweeps> sweeps;
  const auto chooseOutput = [&output](const config::Config& config) -> const ModeOutput& {
    output = newModeOutput(config);
    return *output;
  };
  const auto subscribe = [&] {
    runtime.emplace();
    HandleSignals(runtime->Context().get_executor(), [&server] { server.Exit(); });
    sweeps.emplace(runtime->Context(), runtime->Spread(), *output, config::Flags().config,
                   newConfigFileCache());
  };
  if (auto setUp = server.SetUp(args, chooseOutput, subscribe); !setUp) {
    log::Errorf("SetUp error: %v", setUp.error());
    return setUp;
  }

  // Probes verify against the trust store as it is now; loading it once here spares
  // every probe the cost.
  if (auto trusted = probe::LoadTrustStore(); !trusted) {
    log::Errorf("Failed to load the trust store: %v", trusted.error());
  }

  // Added before the listener starts, so that the route exists for the first request.
  probe_handler.emplace(*output, config::Flags().config, newConfigFileCache());
  server.Handle("/probe", [&handler = *probe_handler](const http::Request& request,
                                                      http::Response& response) {
    return handler.Serve(request, response);
  });

  Event run_ended;
  StartMemoryRelease(runtime->Context());
  BeginSweeps begin_sweeps = sweeps->Prepare();
  // The sweeps begin once the listener is open: with a low limit of descriptors, a
  // sweep that began first could take them all and leave the service none to serve.
  boost::asio::co_spawn(runtime->Context(),
                        runTask(server, runtime->Spread(), std::move(begin_sweeps), run_ended),
                        boost::asio::detached);
  // A signal during set-up has already raised it; the server then stops before it has
  // served (Stop before listening makes the listener end at once).
  server.ExitSignal.Wait();
  server.Stop();
  // Shutting the server down ends serving at once, so this wait is short; after it
  // the run task no longer touches server.Error.
  run_ended.Wait();
  log::Infof("Exit exporter server completed");
  holdStopSignals();
  sweeps.reset();
  runtime.reset();
  if (server.Error) return std::unexpected(*server.Error);
  return {};
}

}  // namespace quellmark::service
